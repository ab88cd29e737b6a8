-- Wireshark dissector for the Kelvo render farm: the 144-byte datagrams that a
-- render server exchanges with its manager and its renderer, and the manager's
-- TCP sessions (commands, job header, job data, machine description).
--   wireshark -X lua_script:tools/wireshark/kelvo.lua
--   tshark -X lua_script:tools/wireshark/kelvo.lua -r capture.pcap -V
-- Datagrams and sessions on the default ports (1700 server, 1708 manager) are
-- taken at once; on other ports the dissector recognises them by their form.

local PACKET_SIZE = 144
local HEADER_SIZE = 444
local BLOCK_SIZE = 736

-- Tag: meaning, and which peer sends it.
local TAGS = {
  AACK = "Acknowledgement", ABAK = "Manager message ABAK", CANC = "Cancel the job",
  DOWN = "The manager is shutting down", ENDJ = "End of the job", NEWF = "New frame",
  PING = "Are you there", TAKE = "Manager message TAKE", TIME = "Manager message TIME",
  UBAK = "Manager message UBAK", SPRI = "Renderer priority", XxXx = "Placeholder",
  FRCM = "Frame complete", FRER = "Frame error", REGS = "Register with the manager",
  UNRG = "Withdraw from the manager", WAKE = "Reserved",
  KVUP = "Renderer came up for a user", KVDN = "Renderer going down",
  KVRD = "Renderer ready", KVFR = "Renderer: frame complete", KVER = "Renderer: frame error",
}
local RESULT_TAGS = { FRCM = true, FRER = true, KVFR = true, KVER = true }

local ACKS = {
  [0x1000] = "AckResult", [0x1001] = "AckPing", [0x1002] = "AckFrame",
  [0x1003] = "AckEndJob", [0x1004] = "AckCancel", [0x1005] = "AckReset",
  [0x1006] = "AckReady", [0x1007] = "AckIdle",
}
local CHECKSUM_STATUS = { [0] = "Bad", [1] = "Good" }

local datagram = Proto("kelvo", "Kelvo render farm datagram")
local f = {
  tag = ProtoField.string("kelvo.tag", "Tag"),
  meaning = ProtoField.string("kelvo.meaning", "Meaning"),
  length = ProtoField.uint16("kelvo.length", "Payload length"),
  checksum = ProtoField.uint32("kelvo.checksum", "Checksum", base.HEX),
  checksum_computed = ProtoField.uint32("kelvo.checksum.computed", "Computed checksum", base.HEX),
  checksum_status = ProtoField.uint8("kelvo.checksum.status", "Checksum status", base.DEC, CHECKSUM_STATUS),
  value = ProtoField.int32("kelvo.value", "Value"),
  ack = ProtoField.uint32("kelvo.ack", "Acknowledgement", base.HEX, ACKS),
  ack_name = ProtoField.string("kelvo.ack.name", "Acknowledgement name"),
  frame = ProtoField.int32("kelvo.frame", "Frame"),
  result_frame = ProtoField.int32("kelvo.result.frame", "Result frame"),
  result_code = ProtoField.int32("kelvo.result.code", "Result code"),
  result_text = ProtoField.stringz("kelvo.result.text", "Result text"),
  order_word = ProtoField.int32("kelvo.order.job_word", "Job word"),
  order_frame = ProtoField.int32("kelvo.order.frame", "Frame to render"),
  priority_user = ProtoField.uint32("kelvo.priority.with_user", "Priority with a user"),
  priority_no_user = ProtoField.uint32("kelvo.priority.without_user", "Priority without a user"),
  payload = ProtoField.bytes("kelvo.payload", "Payload"),
  malformed_size = ProtoField.uint32("kelvo.malformed.size", "Size of a malformed datagram"),
}
datagram.fields = f
local bad_checksum = ProtoExpert.new("kelvo.checksum.bad", "Bad checksum: the receiver drops this packet",
  expert.group.CHECKSUM, expert.severity.ERROR)
local bad_size = ProtoExpert.new("kelvo.size.bad", "Not 144 bytes: the receiver drops this datagram",
  expert.group.MALFORMED, expert.severity.ERROR)
local unknown_tag = ProtoExpert.new("kelvo.tag.unknown", "Unknown tag: the receiver takes this for a bad packet",
  expert.group.PROTOCOL, expert.severity.WARN)
datagram.experts = { bad_checksum, bad_size, unknown_tag }

local function packet_checksum(tvb)
  local sum = 0
  for word = 0, 35 do
    if word ~= 2 then sum = (sum + tvb(word * 4, 4):le_uint()) % 4294967296 end
  end
  return sum
end

local function add_result(tree, payload)
  local frame, code = payload(0, 4):le_int(), payload(4, 4):le_int()
  local text = payload(8, 60):stringz()
  tree:add_le(f.result_frame, payload(0, 4))
  tree:add_le(f.result_code, payload(4, 4))
  tree:add(f.result_text, payload(8, 60))
  return string.format(" frame %d code %d \"%s\"", frame, code, text)
end

local function add_frame_order(tree, payload)
  for word = 0, 3 do tree:add_le(f.order_word, payload(word * 4, 4)) end
  tree:add_le(f.order_frame, payload(16, 4))
  return string.format(" order: frame %d", payload(16, 4):le_int())
end

-- The value and payload as the tag gives them meaning; the Info text.
local function add_contents(tree, tag, tvb, length)
  local value_range, payload = tvb(12, 4), tvb(16, 128)
  local value = value_range:le_int()
  tree:add_le(f.value, value_range)
  if tag == "AACK" then
    tree:add_le(f.ack, value_range)
    local name = ACKS[value] or "unknown"
    tree:add(f.ack_name, value_range, name)
    return " " .. name
  elseif RESULT_TAGS[tag] then
    return add_result(tree, payload)
  elseif tag == "NEWF" and length == 20 then
    return add_frame_order(tree, payload)
  elseif tag == "NEWF" then
    tree:add_le(f.frame, value_range)
    return " frame " .. value
  elseif tag == "SPRI" then
    tree:add_le(f.priority_user, payload(0, 4))
    tree:add_le(f.priority_no_user, payload(4, 4))
    return string.format(" with user %d, without %d", payload(0, 4):le_uint(), payload(4, 4):le_uint())
  end
  if length > 0 and length <= 128 then tree:add(f.payload, tvb(16, length)) end
  return ""
end

local function is_datagram(tvb)
  return tvb:len() == PACKET_SIZE and TAGS[tvb(0, 4):string()] ~= nil
end

-- On the farm's ports (or a port decoded as kelvo) every datagram is one of
-- ours: one of another size is shown as malformed rather than left as data.
local function add_malformed(tvb, pinfo, root)
  pinfo.cols.protocol = "KELVO"
  local tree = root:add(datagram, tvb(), "Kelvo datagram, malformed")
  tree:add(f.malformed_size, tvb(), tvb:len()):add_proto_expert_info(bad_size)
  pinfo.cols.info = string.format("malformed: %d bytes, %d expected", tvb:len(), PACKET_SIZE)
  return tvb:len()
end

function datagram.dissector(tvb, pinfo, root)
  if tvb:len() ~= PACKET_SIZE then return add_malformed(tvb, pinfo, root) end
  local tag = tvb(0, 4):string()
  pinfo.cols.protocol = "KELVO"
  local tree = root:add(datagram, tvb(), "Kelvo datagram " .. tag)
  local tag_item = tree:add(f.tag, tvb(0, 4))
  if TAGS[tag] == nil then tag_item:add_proto_expert_info(unknown_tag) end
  tree:add(f.meaning, tvb(0, 4), TAGS[tag] or "Unknown tag")
  local length = tvb(6, 2):le_uint()
  tree:add_le(f.length, tvb(6, 2))
  local stored, computed = tvb(8, 4):le_uint(), packet_checksum(tvb)
  local checksum_item = tree:add_le(f.checksum, tvb(8, 4))
  tree:add(f.checksum_computed, tvb(8, 4), computed):set_generated()
  tree:add(f.checksum_status, tvb(8, 4), stored == computed and 1 or 0):set_generated()
  local info = tag .. add_contents(tree, tag, tvb, length)
  if stored ~= computed then
    checksum_item:add_proto_expert_info(bad_checksum)
    info = info .. " [bad checksum]"
  end
  pinfo.cols.info = info
  return PACKET_SIZE
end

-- Manager sessions ----------------------------------------------------------

local COMMANDS = { EXIT = "End of connection", GLOG = "Get log (unanswered)",
  GSCB = "Get machine description", GSTA = "Get status (unanswered)", NJOB = "New job" }
local ARCHITECTURES = { [0] = "x86", [5] = "ARM", [6] = "IA-64", [9] = "x64", [12] = "ARM64" }
local PLATFORMS = { [0] = "Win32s", [1] = "Windows 9x", [2] = "Windows NT" }

local session = Proto("kelvosession", "Kelvo manager session")
local s = {
  command = ProtoField.string("kelvosession.command", "Command"),
  meaning = ProtoField.string("kelvosession.meaning", "Meaning"),
  job_word = ProtoField.int32("kelvosession.job.job_word", "Job word"),
  file_size = ProtoField.uint32("kelvosession.job.file_size", "File size"),
  file_name = ProtoField.stringz("kelvosession.job.file_name", "File name"),
  archive_size = ProtoField.uint32("kelvosession.job.archive_size", "Archive size"),
  data = ProtoField.bytes("kelvosession.job.data", "Job data"),
  data_offset = ProtoField.uint32("kelvosession.job.data_offset", "Job data offset"),
  data_total = ProtoField.uint32("kelvosession.job.data_total", "Job data total"),
  mem_load = ProtoField.uint32("kelvosession.memory.load", "Memory in use (%)"),
  mem_total = ProtoField.uint32("kelvosession.memory.total_phys", "Physical memory"),
  mem_avail = ProtoField.uint32("kelvosession.memory.avail_phys", "Physical memory free"),
  mem_page_total = ProtoField.uint32("kelvosession.memory.total_page_file", "Page file"),
  mem_page_avail = ProtoField.uint32("kelvosession.memory.avail_page_file", "Page file free"),
  mem_virt_total = ProtoField.uint32("kelvosession.memory.total_virtual", "Virtual memory"),
  mem_virt_avail = ProtoField.uint32("kelvosession.memory.avail_virtual", "Virtual memory free"),
  architecture = ProtoField.uint16("kelvosession.system.architecture", "Processor architecture", base.DEC, ARCHITECTURES),
  page_size = ProtoField.uint32("kelvosession.system.page_size", "Page size"),
  processors = ProtoField.uint32("kelvosession.system.processors", "Processors"),
  processor_type = ProtoField.uint32("kelvosession.system.processor_type", "Processor type"),
  processor_level = ProtoField.uint16("kelvosession.system.processor_level", "Processor level"),
  processor_revision = ProtoField.uint16("kelvosession.system.processor_revision", "Processor revision"),
  os_major = ProtoField.uint32("kelvosession.version.major", "OS major version"),
  os_minor = ProtoField.uint32("kelvosession.version.minor", "OS minor version"),
  os_build = ProtoField.uint32("kelvosession.version.build", "OS build"),
  os_platform = ProtoField.uint32("kelvosession.version.platform", "OS platform", base.DEC, PLATFORMS),
  os_text = ProtoField.stringz("kelvosession.version.text", "OS version text"),
  user = ProtoField.stringz("kelvosession.user", "User name"),
  temp_dir = ProtoField.stringz("kelvosession.temp_dir", "Temp directory"),
}
session.fields = s

-- Per connection, on the first pass: job bytes still to come from the
-- manager, and whether the server owes a machine description.
local connections = {}
-- Per frame, what the first pass made of it, for later passes.
local frames = {}

local function connection_key(pinfo, from_manager)
  local a = tostring(pinfo.src) .. ":" .. pinfo.src_port
  local b = tostring(pinfo.dst) .. ":" .. pinfo.dst_port
  if from_manager then return a .. ">" .. b end
  return b .. ">" .. a
end

local function add_job_header(tree, tvb)
  local header = tree:add(session, tvb(0, HEADER_SIZE), "Job header")
  header:add(s.command, tvb(0, 4))
  for word = 0, 3 do header:add_le(s.job_word, tvb(12 + word * 4, 4)) end
  header:add_le(s.file_size, tvb(32, 4))
  header:add(s.file_name, tvb(36, 344))
  header:add_le(s.archive_size, tvb(380, 4))
  local archive = tvb(380, 4):le_uint()
  return archive ~= 0 and archive or tvb(32, 4):le_uint(), tvb(36, 344):stringz()
end

local function add_block(tree, tvb)
  local block = tree:add(session, tvb(0, BLOCK_SIZE), "Machine description")
  local memory = block:add(session, tvb(0, 32), "Memory status")
  local memory_fields = { s.mem_load, s.mem_total, s.mem_avail, s.mem_page_total,
    s.mem_page_avail, s.mem_virt_total, s.mem_virt_avail }
  for i, field in ipairs(memory_fields) do memory:add_le(field, tvb(i * 4, 4)) end
  local system = block:add(session, tvb(32, 36), "System information")
  system:add_le(s.architecture, tvb(32, 2))
  system:add_le(s.page_size, tvb(36, 4))
  system:add_le(s.processors, tvb(52, 4))
  system:add_le(s.processor_type, tvb(56, 4))
  system:add_le(s.processor_level, tvb(64, 2))
  system:add_le(s.processor_revision, tvb(66, 2))
  local version = block:add(session, tvb(68, 148), "Version information")
  version:add_le(s.os_major, tvb(72, 4))
  version:add_le(s.os_minor, tvb(76, 4))
  version:add_le(s.os_build, tvb(80, 4))
  version:add_le(s.os_platform, tvb(84, 4))
  version:add(s.os_text, tvb(88, 128))
  block:add(s.user, tvb(216, 260))
  block:add(s.temp_dir, tvb(476, 260))
  return tvb(216, 260):stringz()
end

-- What a segment holds, worked out once, on the first pass, in order.
local function classify(tvb, pinfo, from_manager)
  local state = connections[connection_key(pinfo, from_manager)]
  if state == nil then
    state = { data_left = 0, data_total = 0, owes_block = false }
    connections[connection_key(pinfo, from_manager)] = state
  end
  if not from_manager then
    local block = state.owes_block and tvb:len() >= BLOCK_SIZE
    if block then state.owes_block = false end
    return { kind = block and "block" or "other" }
  end
  if state.data_left > 0 then
    local offset = state.data_total - state.data_left
    state.data_left = math.max(0, state.data_left - tvb:len())
    return { kind = "data", offset = offset, total = state.data_total }
  end
  local command = tvb:len() >= 4 and tvb(0, 4):string() or ""
  if command == "GSCB" then state.owes_block = true end
  if command == "NJOB" and tvb:len() >= HEADER_SIZE then
    local size = tvb(380, 4):le_uint()
    if size == 0 then size = tvb(32, 4):le_uint() end
    state.data_total, state.data_left = size, math.max(0, size - (tvb:len() - HEADER_SIZE))
  end
  return { kind = "command", command = command }
end

local function add_command(tree, tvb, pinfo, seen)
  tree:add(s.command, tvb(0, math.min(4, tvb:len())))
  tree:add(s.meaning, tvb(0, math.min(4, tvb:len())), COMMANDS[seen.command] or "Unrecognised")
  local info = seen.command
  if seen.command == "NJOB" and tvb:len() >= HEADER_SIZE then
    local size, name = add_job_header(tree, tvb)
    info = string.format("NJOB %s (%d bytes)", name, size)
    if tvb:len() > HEADER_SIZE then tree:add(s.data, tvb(HEADER_SIZE)) end
  end
  pinfo.cols.info = info
end

-- Server endpoints, learnt from the commands sent to them.
local servers = {}
local DEFAULT_SERVER_PORT = 1700
local DEFAULT_MANAGER_PORT = 1708

local function endpoint(address, port) return tostring(address) .. ":" .. port end

local function starts_with_command(tvb)
  return tvb:len() >= 4 and COMMANDS[tvb(0, 4):string()] ~= nil
end

function session.dissector(tvb, pinfo, root)
  if tvb:len() == 0 then return 0 end
  local seen = frames[pinfo.number]
  if seen == nil then
    if starts_with_command(tvb) and not servers[endpoint(pinfo.src, pinfo.src_port)] then
      servers[endpoint(pinfo.dst, pinfo.dst_port)] = true
    end
    local from_manager = servers[endpoint(pinfo.dst, pinfo.dst_port)] or
      pinfo.dst_port == DEFAULT_SERVER_PORT
    seen = classify(tvb, pinfo, from_manager)
    frames[pinfo.number] = seen
  end
  pinfo.cols.protocol = "KELVO"
  local tree = root:add(session, tvb(), "Kelvo manager session")
  if seen.kind == "command" then
    add_command(tree, tvb, pinfo, seen)
  elseif seen.kind == "data" then
    tree:add(s.data, tvb())
    tree:add(s.data_offset, seen.offset):set_generated()
    tree:add(s.data_total, seen.total):set_generated()
    pinfo.cols.info = string.format("job data %d-%d of %d", seen.offset, seen.offset + tvb:len(), seen.total)
  elseif seen.kind == "block" then
    pinfo.cols.info = "machine description, user " .. add_block(tree, tvb)
  else
    pinfo.cols.info = string.format("%d bytes", tvb:len())
  end
  return tvb:len()
end

-- A session on another port shows itself by its first command; the rest of
-- the connection follows it.
local function session_heuristic(tvb, pinfo, root)
  if not starts_with_command(tvb) then return false end
  pinfo.conversation = session
  session.dissector(tvb, pinfo, root)
  return true
end

local function datagram_heuristic(tvb, pinfo, root)
  if not is_datagram(tvb) then return false end
  datagram.dissector(tvb, pinfo, root)
  return true
end

DissectorTable.get("udp.port"):add(DEFAULT_SERVER_PORT, datagram)
DissectorTable.get("udp.port"):add(DEFAULT_MANAGER_PORT, datagram)
DissectorTable.get("tcp.port"):add(DEFAULT_SERVER_PORT, session)
datagram:register_heuristic("udp", datagram_heuristic)
session:register_heuristic("tcp", session_heuristic)
