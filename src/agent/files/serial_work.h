#pragma once

// Blocking work of one kind that runs one piece at a time, in the order given, on the files
// lane. The pieces a copy job's connections receive all go into one file: written side by side
// they wait for the file's lock inside the system, spinning on the processor meanwhile. Queued
// here they wait without a thread, and a batch that queued while one piece ran takes one
// hand-off to the lane, not one each.

#include <deque>
#include <functional>
#include <mutex>

#include "base/async.h"
#include "base/error.h"

namespace dorv::agent::files {

class SerialWork {
 public:
  SerialWork() = default;
  SerialWork(const SerialWork&) = delete;
  SerialWork& operator=(const SerialWork&) = delete;

  // Runs `work` once everything given before it has run; its result. The caller keeps this
  // object until every call it made has come back.
  Task<Error> run(std::function<Error()> work);

 private:
  struct Piece {
    std::function<Error()> work;
    std::function<void(Error)> done;  // resumes the caller on its own executor
  };

  // On a lane thread: runs pieces until none is queued.
  void drain();

  std::mutex mu_;  // guards what follows, never held while a piece runs
  std::deque<Piece> queue_;
  bool draining_ = false;
};

}  // namespace dorv::agent::files
