// Where a job's files lie, and the fields of the job header that name them.
#pragma once

#include <cstddef>

#include "env/paths.h"

// Offsets within the 444-byte job header; integers are little-endian.
constexpr size_t kJobWordsOffset = 12;
constexpr size_t kJobFileSizeOffset = 32;
constexpr size_t kJobFileNameOffset = 36;
constexpr size_t kJobFileNameSize = 344;
constexpr size_t kJobArchiveSizeOffset = 380;

// 1 when name can only ever name a file inside the job directory: not empty,
// not dots only, no separator, drive colon or double quote, and no device
// name of Windows (CON, NUL, COM1, ...), which would open a device there.
int IsPlainFileName(const char* name);

// The job path of fileName: the Network directory's Temp folder, created when
// missing, or the Jobs directory when it cannot be; then the name. Empty (and
// 0) when the result would not fit.
int MakeJobPath(const ServerPaths* layout, const char* fileName, char* out);

// The archive path of a job path: the file name's extension becomes "zip"; a
// name without one gets ".zip". Empty (and 0) when it would not fit.
int MakeArchivePath(const char* jobPath, char* out);

// 1 when the archive path of jobPath names the job file itself, as Windows
// compares names (any letter case, trailing dots and blanks ignored): an
// archive stored there would be unpacked over itself.
int ArchiveIsJobFile(const char* jobPath);
