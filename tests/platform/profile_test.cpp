// Runs against whichever backend is built: our layer natively, the system's
// profile functions under Wine. Both must give the same answers.
#include "platform/profile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/profile_text.h"
#include "support/temp_dir.h"

namespace {

// Drops each CR, so the LF expectations in the case table also fit a file that the system's
// functions wrote with CRLF. It would hide a wrong line end, so the tests that are about line ends
// compare the raw text instead.
std::string WithoutCr(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

// The one place where the backends part by design; see
// UntouchedLinesAreKeptByOurLayerOnly.
std::string PerBackend(const char* ourLayer, const char* systemFunctions) {
  // Only the string for the backend in use is compared, so a run on one backend says nothing about
  // the other's expectation.
  return plat::kSystemProfileFunctions ? systemFunctions : ourLayer;
}

// The cases that use this text write nothing and leave "after" null, so each also checks that a
// read leaves these bytes as they were. The repeats are deliberate: "dup" has two values, and
// "[sec]" comes back in another case with a key that a look-up in "Sec" must not find.
const char kSample[] =
    "; node settings\n"
    "[Sec]\n"
    "k1 =  v1  \n"
    "q=\"quoted\"\n"
    "sq=' sq '\n"
    "semi=a;b\n"
    ";c=commented\n"
    "empty=\n"
    "blank=   \n"
    "dup=first\n"
    "dup=second\n"
    "half=\"abc\n"
    "junk\n"
    "[Other]\n"
    "x=1\n"
    "[sec]\n"
    "only2=yes\n"
    "[ Spaced ]\n"
    "sk=1\n";

// Serves a write and a read alike. A null text occurs only as the default of a read, where the
// expected result is an empty string.
struct Entry {
  const char* section;
  const char* key;
  const char* text;  // the value to write, or the default of a read
};

// One case runs in a fixed order: the file is set up from "before", the writes are applied one
// after another, one value is read, and then the whole text is checked. With both "before" and
// "after" null, there must still be no file at the end.
struct ProfileCase {
  const char* what;
  const char* before;  // null: no file
  std::vector<Entry> writes;
  Entry read;
  // Buffer size passed to the read, with room for the terminating zero: "v1" read with size 2
  // gives "v", and with size 1 gives an empty string. It must not exceed the 80 bytes that
  // ExpectRead sets aside.
  unsigned size;
  // Its length is also the count that the read must return.
  const char* value;
  const char* after;  // null: the file as it was before
};

// Built once and shared by the disk test and the in-memory test, so a new case must hold for both.
// It must also hold for both backends once CRs are removed: a case that changes a file with blank
// lines or with spaces around "=" would get different text from each, and belongs in
// UntouchedLinesAreKeptByOurLayerOnly.
const std::vector<ProfileCase>& Cases() {
  // clang-format off
  static const std::vector<ProfileCase> cases = {
      {"names match without regard to case",
       kSample, {}, {"SEC", "K1", "DEF"}, 64, "v1", nullptr},
      {"double quotes go",
       kSample, {}, {"Sec", "q", "DEF"}, 64, "quoted", nullptr},
      {"single quotes go, inner spaces stay",
       kSample, {}, {"Sec", "sq", "DEF"}, 64, " sq ", nullptr},
      {"a semicolon inside a value is part of it",
       kSample, {}, {"Sec", "semi", "DEF"}, 64, "a;b", nullptr},
      {"a comment line is no key",
       kSample, {}, {"Sec", "c", "DEF"}, 64, "DEF", nullptr},
      {"an empty value is no missing key",
       kSample, {}, {"Sec", "empty", "DEF"}, 64, "", nullptr},
      {"a value of spaces is empty",
       kSample, {}, {"Sec", "blank", "DEF"}, 64, "", nullptr},
      {"the first of two keys counts",
       kSample, {}, {"Sec", "dup", "DEF"}, 64, "first", nullptr},
      {"an unmatched quote stays",
       kSample, {}, {"Sec", "half", "DEF"}, 64, "\"abc", nullptr},
      {"a line without = is no key",
       kSample, {}, {"Sec", "junk", "DEF"}, 64, "DEF", nullptr},
      {"a second section of a name is not searched",
       kSample, {}, {"Sec", "only2", "DEF"}, 64, "DEF", nullptr},
      {"spaces inside the brackets",
       kSample, {}, {"Spaced", "sk", "DEF"}, 64, "1", nullptr},
      {"missing key",
       kSample, {}, {"Sec", "none", "DEF"}, 64, "DEF", nullptr},
      {"missing section",
       kSample, {}, {"None", "k1", "DEF"}, 64, "DEF", nullptr},
      {"a value is cut to fit",
       kSample, {}, {"Sec", "k1", "DEF"}, 2, "v", nullptr},
      {"a default is cut to fit",
       kSample, {}, {"Sec", "none", "LONGDEFAULT"}, 4, "LON", nullptr},
      {"a buffer of one",
       kSample, {}, {"Sec", "k1", "DEF"}, 1, "", nullptr},
      {"a default loses its trailing spaces",
       kSample, {}, {"Sec", "none", "  def  "}, 64, "  def", nullptr},
      {"no default reads empty",
       kSample, {}, {"Sec", "none", nullptr}, 64, "", nullptr},
      {"no file",
       nullptr, {}, {"S", "k", "DEF"}, 64, "DEF", nullptr},
      {"CRLF lines",
       "[S]\r\nk = v \r\n", {}, {"S", "k", "DEF"}, 64, "v", nullptr},
      {"a last line without line end",
       "[S]\nk=v", {}, {"S", "k", "DEF"}, 64, "v", nullptr},
      {"a byte-order mark before the first section",
       "\xEF\xBB\xBF[S]\nk=v\n", {}, {"S", "k", "DEF"}, 64, "v", nullptr},
      {"a byte-order mark inside the file is part of its line",
       "[S]\n\xEF\xBB\xBFk=v\n", {}, {"S", "k", "DEF"}, 64, "DEF", nullptr},

      {"a new file: sections in the order written, keys at the end of theirs",
       nullptr, {{"A", "k1", "v1"}, {"B", "k2", "v2"}, {"a", "k3", "v3"}},
       {"A", "k3", "DEF"}, 64, "v3",
       "[A]\nk1=v1\nk3=v3\n[B]\nk2=v2\n"},
      {"a replaced key keeps the file's spelling of both names",
       "[Network Configuration]\nManager=old\nPort=1\n",
       {{"network configuration", "MANAGER", "new"}},
       {"Network Configuration", "Manager", "DEF"}, 64, "new",
       "[Network Configuration]\nManager=new\nPort=1\n"},
      {"a longer value replaces a shorter one",
       "[S]\nk=v\nn=1\n", {{"S", "k", "longer"}},
       {"S", "k", "DEF"}, 64, "longer",
       "[S]\nk=longer\nn=1\n"},
      {"the first of two keys is replaced",
       "[S]\ndup=first\ndup=second\n", {{"S", "dup", "x"}},
       {"S", "dup", "DEF"}, 64, "x",
       "[S]\ndup=x\ndup=second\n"},
      {"the first of two sections takes a new key",
       "[S]\na=1\n[T]\nt=1\n[S]\nb=2\n", {{"S", "b", "3"}},
       {"S", "b", "DEF"}, 64, "3",
       "[S]\na=1\nb=3\n[T]\nt=1\n[S]\nb=2\n"},
      {"a new key follows the section's last key",
       "[A]\na=1\n[B]\nb=1\n", {{"A", "n", "x"}},
       {"A", "n", "DEF"}, 64, "x",
       "[A]\na=1\nn=x\n[B]\nb=1\n"},
      {"a byte-order mark stays when the first line's key is written",
       "\xEF\xBB\xBFk=v\n", {{"", "k", "w"}},
       {"", "k", "DEF"}, 64, "w",
       "\xEF\xBB\xBFk=w\n"},
      {"a byte-order mark stays when a key is written",
       "\xEF\xBB\xBF[S]\nk=v\n", {{"S", "k", "w"}},
       {"S", "k", "DEF"}, 64, "w",
       "\xEF\xBB\xBF[S]\nk=w\n"},
      {"a key before the first section of a marked file leaves that section whole",
       "\xEF\xBB\xBF[S]\nk=v\n", {{"", "n", "x"}},
       {"S", "k", "DEF"}, 64, "v",
       "\xEF\xBB\xBFn=x\n[S]\nk=v\n"},
      {"a new key in an empty section",
       "[A]\n[B]\nb=1\n", {{"A", "a", "1"}},
       {"A", "a", "DEF"}, 64, "1",
       "[A]\na=1\n[B]\nb=1\n"},
      {"a new section after a last line without line end",
       "[S]\na=1", {{"T", "n", "x"}},
       {"T", "n", "DEF"}, 64, "x",
       "[S]\na=1\n[T]\nn=x\n"},
      {"comments, unknown keys and sections survive",
       "; top\n[Sec]\nold=1\n; note\nother=2\n[Unknown]\nu=1\n", {{"Sec", "old", "9"}},
       {"Sec", "old", "DEF"}, 64, "9",
       "; top\n[Sec]\nold=9\n; note\nother=2\n[Unknown]\nu=1\n"},
      {"the same value leaves the file untouched",
       "[S]\n  k =  v\n\n", {{"S", "k", "v"}},
       {"S", "k", "DEF"}, 64, "v", nullptr},
      {"an empty value is written",
       nullptr, {{"S", "e", ""}},
       {"S", "e", "DEF"}, 64, "",
       "[S]\ne=\n"},
      {"quotes are written as given",
       nullptr, {{"S", "k", "\"  two  \""}},
       {"S", "k", "DEF"}, 64, "  two  ",
       "[S]\nk=\"  two  \"\n"},
  };
  // clang-format on
  return cases;
}

void ExpectRead(const ProfileCase& c, const char* file) {
  char out[80];
  // A fill other than zero keeps the buffer from supplying a terminator that the read failed to
  // write. With a size of 1, the single byte written has to be that zero.
  std::memset(out, '#', sizeof out);
  unsigned n = plat::ReadProfileValue(c.read.section, c.read.key, c.read.text, out, c.size, file);
  EXPECT_STREQ(out, c.value);
  // The count leaves out the terminator and is taken after cutting: "LONGDEFAULT" read with size 4
  // gives "LON" and 3.
  EXPECT_EQ(n, std::strlen(c.value));
}

TEST(Profile, ReadsAndWritesAlikeOnBothBackends) {
  for (const ProfileCase& c : Cases()) {
    SCOPED_TRACE(c.what);
    // A new directory for each case, so that a file written by one is not there for the next that
    // expects none.
    TempDir dir;
    std::string file = dir.File("p.ini");
    if (c.before != nullptr) WriteFile(file, c.before);
    for (const Entry& w : c.writes) {
      // A write that changes nothing must report success too, as in the case that writes "v" over
      // "v".
      EXPECT_EQ(plat::WriteProfileValue(w.section, w.key, w.text, file.c_str()), 1);
    }
    // Reading before the text is compared means the checks below also catch a read that alters or
    // creates the file.
    ExpectRead(c, file.c_str());
    if (c.after != nullptr) {
      EXPECT_EQ(WithoutCr(ReadFile(file)), c.after);
    } else if (c.before != nullptr) {
      // Compared with its CRs, since a file that nothing changed must be the same byte for byte.
      EXPECT_EQ(ReadFile(file), c.before);
    } else {
      EXPECT_FALSE(Exists(file));
    }
  }
}

// The file held in memory keeps its lines' parse between look-ups: after
// each write, what is read must still be what the disk would give.
TEST(Profile, AFileHeldInMemoryAnswersAsTheDiskDoes) {
  // The same name goes into memory.path and into each call. The test makes no such file or
  // directory, so the answers have to come from the lines in memory.
  const char kFile[] = "held/p.ini";
  for (const ProfileCase& c : Cases()) {
    SCOPED_TRACE(c.what);
    plat::MemoryProfile memory;
    memory.path = kFile;
    if (c.before != nullptr) {
      memory.lines = plat::SplitProfileText(c.before);
      // The lines are filled in directly here, so the mark that the file exists has to be set by
      // hand. Without a "before" it is left alone, and a read must not set it.
      memory.present = true;
    }
    // Registered by address, so it has to be withdrawn before "memory" goes out of scope at the
    // end of this pass. The EXPECT checks in between do not return on failure, so the withdrawal
    // is still reached.
    plat::UseMemoryProfile(&memory);
    for (const Entry& w : c.writes) {
      EXPECT_EQ(plat::WriteProfileValue(w.section, w.key, w.text, kFile), 1);
      // The key is found right after its write: the kept parse has its line.
      char out[80];
      // No case writes "DEF", so getting it back means the key was not found. Reading between
      // writes matters most when lines move: after A/k1 and B/k2, the write of a/k3 has to land
      // above "[B]", and a parse kept from the look-up before it must follow that shift.
      plat::ReadProfileValue(w.section, w.key, "DEF", out, sizeof out, kFile);
      EXPECT_STRNE(out, "DEF") << w.section << "/" << w.key;
    }
    ExpectRead(c, kFile);
    plat::UseMemoryProfile(nullptr);
    if (c.after != nullptr) {
      EXPECT_EQ(WithoutCr(plat::JoinProfileLines(memory.lines)), c.after);
    } else if (c.before != nullptr) {
      // Splitting and joining must lose nothing: the cases include CRLF lines, a byte-order mark
      // and a last line without a line end.
      EXPECT_EQ(plat::JoinProfileLines(memory.lines), c.before);
    } else {
      EXPECT_FALSE(memory.present);
    }
  }
}

// Covers both ways a line can be added, a key in an existing section and a whole new section. Each
// added line must take the CRLF of the file, hence the raw comparison.
TEST(Profile, CrlfFileStaysCrlf) {
  TempDir dir;
  std::string file = dir.File("p.ini");
  WriteFile(file, "[S]\r\na=1\r\n");
  EXPECT_EQ(plat::WriteProfileValue("S", "n", "x", file.c_str()), 1);
  EXPECT_EQ(plat::WriteProfileValue("T", "m", "y", file.c_str()), 1);
  EXPECT_EQ(ReadFile(file), "[S]\r\na=1\r\nn=x\r\n[T]\r\nm=y\r\n");
}

// Our layer rewrites only what a write changes. The system's functions
// (observed under Wine) write every line back from their parsed copy: spaces
// around "=" and inside brackets go, blank lines go, LF becomes CRLF, and a
// comment at the end of a section counts as one of its keys.
TEST(Profile, UntouchedLinesAreKeptByOurLayerOnly) {
  TempDir dir;
  std::string file = dir.File("p.ini");
  WriteFile(file, "[ Sec ]\n  k7  = v\n; about Next\n\n[Next]\nn=1\n");
  EXPECT_EQ(plat::WriteProfileValue("Sec", "new", "x", file.c_str()), 1);
  // Our layer puts the new key right after "k7", the last key, so the comment stays next to the
  // section it describes. The system's functions count that comment as a key and put "new=x" below
  // it.
  EXPECT_EQ(ReadFile(file),
            PerBackend("[ Sec ]\n  k7  = v\nnew=x\n; about Next\n\n[Next]\nn=1\n",
                       "[Sec]\r\nk7=v\r\n; about Next\r\nnew=x\r\n[Next]\r\nn=1\r\n"));

  // A new file has no line ends to follow, so each backend uses its own.
  std::string created = dir.File("new.ini");
  EXPECT_EQ(plat::WriteProfileValue("S", "k", "v", created.c_str()), 1);
  EXPECT_EQ(ReadFile(created), PerBackend("[S]\nk=v\n", "[S]\r\nk=v\r\n"));
}

TEST(Profile, WriteIntoMissingDirectoryFails) {
  TempDir dir;
  // The directory is never created, so the write has to return 0, and it must not make the
  // directory on the way.
  std::string file = dir.File("missing") + plat::kPathSeparator + "p.ini";
  EXPECT_EQ(plat::WriteProfileValue("S", "k", "v", file.c_str()), 0);
  EXPECT_FALSE(Exists(dir.File("missing")));
}

}  // namespace
