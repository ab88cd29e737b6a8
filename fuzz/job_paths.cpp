// The rules that turn a job header's file name into paths and a command
// line: the file-name check, the job and archive paths, the shell quoting.
#include <cstring>
#include <string>

#include "env/paths.h"
#include "fuzz_support.h"
#include "job_model.h"
#include "env/job_paths.h"
#include "platform/shell.h"

namespace {

std::string scratch;

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Reads text as the POSIX shell would; false unless it is exactly one word
// with nothing the shell would expand, split or redirect.
bool ReadsAsOneWord(const std::string& text, std::string* word) {
  word->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\'') {
      size_t close = text.find('\'', i + 1);
      if (close == std::string::npos) return false;
      word->append(text, i + 1, close - i - 1);
      i = close;
    } else if (c == '\\') {
      if (i + 1 == text.size() || text[i + 1] == '\n') return false;
      *word += text[++i];
    } else if (std::strchr(" \t\n\"$`;&|<>()*?[#~", c) != nullptr) {
      return false;
    } else {
      *word += c;
    }
  }
  return !text.empty();
}

void CheckName(const std::string& name) {
  int plain = IsPlainFileName(name.c_str());
  if (plain != (fuzz::IsPlainJobName(name) ? 1 : 0)) {
    fuzz::Fail("file-name check gives %d for %s", plain, fuzz::Hex(name.data(), name.size()).c_str());
  }
}

// The job path lies in Temp (or, when Temp cannot be made, in Jobs) and ends
// in the name; nothing else is in it.
std::string CheckJobPath(const ServerPaths& layout, const std::string& name) {
  char out[kPathMax];
  std::memset(out, 'x', sizeof out);
  int made = MakeJobPath(&layout, name.c_str(), out);
  std::string path(out, strnlen(out, sizeof out));
  if (path.size() == sizeof out) fuzz::Fail("job path not terminated");
  if (!made) {
    if (!path.empty()) fuzz::Fail("a refused job path is not empty: %s", path.c_str());
    std::string shortest = std::string(layout.jobsDir) + name;
    if (std::strlen(layout.networkDir) + 5 + name.size() < kPathMax && shortest.size() < kPathMax) {
      fuzz::Fail("a job path that fits was refused: %s", shortest.c_str());
    }
    return "";
  }
  std::string temp = std::string(layout.networkDir) + "Temp/";
  std::string directory = StartsWith(path, temp) ? temp : std::string(layout.jobsDir);
  if (!StartsWith(path, directory) || path.substr(directory.size()) != name) {
    fuzz::Fail("job path %s is not its folder and %s", path.c_str(), name.c_str());
  }
  return path;
}

void CheckArchivePath(const std::string& jobPath) {
  char out[kPathMax];
  int made = MakeArchivePath(jobPath.c_str(), out);
  std::string expected = fuzz::ArchivePathOf(jobPath);
  if (!made) {
    if (out[0] != 0) fuzz::Fail("a refused archive path is not empty");
    if (expected.size() < kPathMax) fuzz::Fail("archive path %s that fits was refused", expected.c_str());
    return;
  }
  std::string path = out;
  if (path != expected) fuzz::Fail("archive path %s for %s, not %s", path.c_str(), jobPath.c_str(), expected.c_str());
  size_t folder = jobPath.rfind('/') + 1;
  if (path.compare(0, folder, jobPath, 0, folder) != 0 ||
      path.find('/', folder) != std::string::npos) {
    fuzz::Fail("archive path %s left the folder of %s", path.c_str(), jobPath.c_str());
  }
  // Such an archive would be stored over the job file and unpacked in place:
  // the session must see the collision to refuse the job.
  if ((ArchiveIsJobFile(jobPath.c_str()) != 0) != fuzz::SameFileOnWindows(path, jobPath)) {
    fuzz::Fail("collision of %s with its archive %s misjudged", jobPath.c_str(), path.c_str());
  }
}

void CheckQuoting(const std::string& text, unsigned size) {
  std::string buffer(size, 'x');
  int quoted = plat::QuoteShellArgument(text.c_str(), &buffer[0], size);
  std::string expected = fuzz::ShellQuoted(text);
  if (!quoted) {
    if (size > 0 && buffer[0] != 0) fuzz::Fail("a refused quoting is not empty");
    if (expected.size() < size) fuzz::Fail("quoting that fits in %u was refused", size);
    return;
  }
  std::string form(buffer.c_str());
  std::string word;
  if (form.size() >= size || !ReadsAsOneWord(form, &word) || word != text) {
    fuzz::Fail("quoted form %s does not read back as %s", form.c_str(),
               fuzz::Hex(text.data(), text.size()).c_str());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog();
  scratch = fuzz::ScratchDirectory("job-paths");
  fuzz::MakeDirectories(scratch + "Jobs");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  // A Network folder that exists (Temp is made there) or one deep enough
  // that the paths reach their limit, and whose Temp cannot be made.
  uint8_t depth = input.Byte();
  std::string network = depth < 128 ? scratch : scratch + std::string(depth, 'n') + "/";
  if (network.size() >= kPathMax - 1) network = network.substr(0, kPathMax - 2) + "/";
  ServerPaths layout{};
  std::snprintf(layout.networkDir, kPathMax, "%s", network.c_str());
  std::snprintf(layout.jobsDir, kPathMax, "%sJobs/", scratch.c_str());
  unsigned quoteSize = input.U16() % 600;
  std::vector<uint8_t> rest = input.Rest();
  std::string name(rest.begin(), rest.end());
  name = name.substr(0, name.find('\0'));

  CheckName(name);
  CheckQuoting(name, quoteSize);
  if (!IsPlainFileName(name.c_str())) return 0;
  std::string jobPath = CheckJobPath(layout, name);
  if (!jobPath.empty()) {
    CheckArchivePath(jobPath);
    CheckQuoting(jobPath, kPathMax);
  }
  return 0;
}
