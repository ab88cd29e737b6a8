// A received job's way to disk. The data goes into a file of its own beside
// its target and replaces the target only once it is whole, so that a
// reception that fails leaves nothing behind and two receptions at once
// never write into one file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "env/paths.h"

// Kept free on the disk of a job besides the job itself.
constexpr uint64_t kDiskReserve = 16u * 1024u * 1024u;

// The write of a chunk and the free space of a disk: the system's, or a test's.
using JobWriteFunction = size_t (*)(const void* data, size_t size, std::FILE* file);
using FreeSpaceFunction = int (*)(const char* path, uint64_t* bytes);
struct JobStoreSystem {
  JobWriteFunction write;
  FreeSpaceFunction freeSpace;
  static JobStoreSystem Real();
};

class JobStore {
 public:
  explicit JobStore(const JobStoreSystem& system = JobStoreSystem::Real()) : system_(system) {}
  ~JobStore();  // an unfinished file is deleted
  JobStore(const JobStore&) = delete;
  JobStore& operator=(const JobStore&) = delete;

  // Claims room for size bytes on the disk of directory, beside the reserve
  // and the bytes that the other receptions there have still to write: the
  // disk's free space does not show those yet. 1 when they fit (a disk whose
  // free space cannot be read counts as having room); the claim shrinks as
  // the data is written and ends with the store.
  int Claim(const char* directory, uint32_t size);
  // Creates the file that receives the data for target. 1 on success; 0 with
  // the error logged.
  int Open(const char* target);
  // 1 when every byte was written; 0 with the error logged and the file
  // deleted.
  int Write(const void* data, size_t size);
  // Closes the file and moves it over the target. 1 on success; 0 with the
  // error logged and the file deleted.
  int Commit();
  // Deletes the unfinished file and gives the claim back; harmless when
  // there is none.
  void Discard();

  // True while a store is writing the file at path.
  static bool Receiving(const char* path);

 private:
  void Fail(const char* what, const char* cause);
  void DropPartial();
  // Gives back up to bytes of the claim.
  void Unclaim(uint64_t bytes);

  const JobStoreSystem system_;
  char target_[kPathMax] = "";
  char partial_[kPathMax] = "";
  std::FILE* file_ = nullptr;
  bool pending_ = false;
  char claimDirectory_[kPathMax] = "";
  uint64_t claimed_ = 0;
};

// 1 when the disk that holds directory has room for size bytes and the
// reserve beside the claims of the receptions in progress (JobStore::Claim);
// a disk whose free space cannot be read counts as having room.
int HasRoomFor(const char* directory, uint32_t size,
               FreeSpaceFunction freeSpace = JobStoreSystem::Real().freeSpace);

// Removes every file and folder in the Temp folder of the Network directory
// except keep (the job that replaces them; may be null) and those that a
// reception is writing: the files of earlier jobs.
void RemoveEarlierJobs(const ServerPaths* layout, const char* keep);
