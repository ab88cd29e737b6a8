// Where a job's files lie.
#pragma once

// The archive path of a job path: the file name's extension becomes "zip"; a
// name without one gets ".zip". Empty (and 0) when it would not fit.
int MakeArchivePath(const char* jobPath, char* out);
