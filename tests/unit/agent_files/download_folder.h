#pragma once

// The download folder as a copy job sees it, with what a test needs to change: a folder that
// ignores letter case as Windows folders do (every name is taken in lower case), and a hook
// that runs before each file is created.

#include <functional>
#include <memory>
#include <string>

#include "base/strings.h"
#include "platform/sim/sim_file_security.h"

namespace dorv::agent::files {

class DownloadFolder final : public plat::FileSecurity {
 public:
  bool ignoreCase = false;
  std::function<void(std::string_view rel)> beforeCreate = [](std::string_view) {};

  Error writeWithSddl(const std::string& path, std::string_view bytes, std::string_view sddl) override {
    return inner_.writeWithSddl(path, bytes, sddl);
  }
  Error applySddl(const std::string& path, std::string_view sddl) override { return inner_.applySddl(path, sddl); }
  Error replaceFile(const std::string& from, const std::string& to) override { return inner_.replaceFile(from, to); }
  Result<plat::OwnerInfo> ownerInfo(const std::string& path) override { return inner_.ownerInfo(path); }
  Result<std::unique_ptr<plat::ConfinedRoot>> openRoot(const std::string& dir) override {
    auto root = inner_.openRoot(dir);
    if (!root) return root.error();
    return std::unique_ptr<plat::ConfinedRoot>(std::make_unique<Root>(*this, std::move(*root)));
  }

 private:
  class Root final : public plat::ConfinedRoot {
   public:
    Root(DownloadFolder& folder, std::unique_ptr<plat::ConfinedRoot> inner)
        : folder_(folder), inner_(std::move(inner)) {}

    Result<plat::FileStat> lstat(std::string_view rel) override { return inner_->lstat(name(rel)); }
    Result<std::unique_ptr<plat::File>> openRead(std::string_view rel) override { return inner_->openRead(name(rel)); }
    Result<std::unique_ptr<plat::File>> create(std::string_view rel, bool exclusive) override {
      folder_.beforeCreate(rel);
      return inner_->create(name(rel), exclusive);
    }
    Error rename(std::string_view from, std::string_view to) override { return inner_->rename(name(from), name(to)); }
    Error remove(std::string_view rel) override { return inner_->remove(name(rel)); }
    Error mkdirs(std::string_view rel) override { return inner_->mkdirs(name(rel)); }
    Result<std::vector<plat::DirEntry>> readDir(std::string_view rel, size_t max) override {
      return inner_->readDir(name(rel), max);
    }
    Error setTimes(std::string_view rel, std::chrono::system_clock::time_point mtime) override {
      return inner_->setTimes(name(rel), mtime);
    }

   private:
    std::string name(std::string_view rel) const { return folder_.ignoreCase ? toLower(rel) : std::string(rel); }

    DownloadFolder& folder_;
    std::unique_ptr<plat::ConfinedRoot> inner_;
  };

  plat::sim::SimFileSecurity inner_{plat::sim::World()};
};

}  // namespace dorv::agent::files
