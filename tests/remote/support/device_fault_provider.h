// A provider in front of the system one that injects what real devices do:
// the device going away, the n-th item failing or being aborted, an item
// held until the test lets it go (or the operation is cancelled), and a
// device without a trash. It records the calls that change items.
#pragma once

#include <algorithm>
#include <atomic>
#include <span>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "remote/device_provider.h"
#include "test_support/wait_deadline.h"

namespace tx::remote::device_test {

class FaultProvider final : public DeviceProvider {
 public:
  // FailMidway: the item's data stops after its first chunk.
  enum class Fault { None, Fail, Abort, Hold, FailMidway };

  explicit FaultProvider(DeviceProvider& inner) : inner_(inner) {}

  // The n-th item call from now (counted from 1 over copies, reads, moves,
  // removals and trashings of whole items) gets `fault`.
  void fault_at(int n, Fault fault) {
    std::lock_guard lock(mutex_);
    fault_call_ = static_cast<int>(calls_.size()) + n;
    fault_ = fault;
  }
  void set_gone(bool gone) { gone_ = gone; }
  void set_without_trash(bool without) { without_trash_ = without; }

  // Waits (bounded) until a held call has begun.
  void wait_until_held() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, tx::test::wait_deadline(), [&] { return held_; }))
      throw tx::test::WaitTimedOut("the held device call", tx::test::wait_deadline());
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  Result<std::vector<DeviceMount>> devices() override {
    if (gone_) return gone();
    return inner_.devices();
  }
  bool is_device_uri(std::string_view uri) const override { return inner_.is_device_uri(uri); }
  Result<std::vector<DeviceItem>> list(const std::string& folder_uri, std::stop_token stop) override {
    if (gone_) return gone();
    return inner_.list(folder_uri, stop);
  }
  Result<DeviceItem> query(const std::string& uri, std::stop_token stop) override {
    if (gone_ && !uri.starts_with("file://")) return gone();
    return inner_.query(uri, stop);
  }
  Result<std::unique_ptr<DeviceReader>> open_read(const std::string& uri, std::stop_token stop) override {
    const bool midway = TX_TRY(item_call("read", uri, stop));
    auto reader = TX_TRY(inner_.open_read(uri, stop));
    if (!midway) return reader;
    return std::unique_ptr<DeviceReader>(std::make_unique<BrokenReader>(std::move(reader)));
  }
  Result<void> copy_file(const std::string& from, const std::string& to, std::stop_token stop) override {
    if (auto called = item_call("copy", from, stop); !called) return fail(called.error());
    return inner_.copy_file(from, to, stop);
  }
  Result<void> move_within(const std::string& from, const std::string& to, std::stop_token stop) override {
    if (auto called = item_call("move", from, stop); !called) return fail(called.error());
    return inner_.move_within(from, to, stop);
  }
  Result<void> make_folder(const std::string& uri, std::stop_token stop) override { return inner_.make_folder(uri, stop); }
  Result<void> remove(const std::string& uri, std::stop_token stop) override {
    if (auto called = item_call("remove", uri, stop); !called) return fail(called.error());
    return inner_.remove(uri, stop);
  }
  Result<void> trash(const std::string& uri, std::stop_token stop) override {
    if (auto called = item_call("trash", uri, stop); !called) return fail(called.error());
    if (without_trash_) return fail_text(ErrorKind::Unsupported, "Trashing is not supported on this device");
    return inner_.remove(uri, stop);  // never the test user's real trash
  }
  Result<std::string> rename(const std::string& uri, const std::string& new_name) override {
    return inner_.rename(uri, new_name);
  }
  std::string child_uri(const std::string& folder_uri, const std::string& name) const override {
    return inner_.child_uri(folder_uri, name);
  }

 private:
  static std::unexpected<Error> gone() { return fail_text(ErrorKind::NotFound, "The device went away"); }

  class BrokenReader final : public DeviceReader {
   public:
    explicit BrokenReader(std::unique_ptr<DeviceReader> inner) : inner_(std::move(inner)) {}
    Result<std::size_t> read(std::span<std::byte> buffer) override {
      if (reads_++ == 0) return inner_->read(buffer.first(std::min<std::size_t>(buffer.size(), 2)));
      return fail_text(ErrorKind::Io, "The device stopped answering");
    }

   private:
    std::unique_ptr<DeviceReader> inner_;
    int reads_ = 0;
  };

  // True when the call's data is to break off midway.
  Result<bool> item_call(const char* what, const std::string& uri, std::stop_token stop) {
    int call = 0;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(std::string(what) + " " + uri.substr(uri.rfind('/') + 1));
      call = static_cast<int>(calls_.size());
    }
    if (gone_) return gone();
    if (call != fault_call_) return false;
    switch (fault_) {
      case Fault::FailMidway: return true;
      case Fault::Fail: return fail_text(ErrorKind::Io, "The device stopped answering");
      case Fault::Abort: return fail_text(ErrorKind::Cancelled, "Operation was cancelled");
      case Fault::Hold: {
        std::stop_callback wake(stop, [this] {
          std::lock_guard inner(mutex_);
          changed_.notify_all();
        });
        std::unique_lock lock(mutex_);
        held_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, tx::test::wait_deadline(), [&] { return released_ || stop.stop_requested(); });
        if (stop.stop_requested()) return fail_text(ErrorKind::Cancelled, "Operation was cancelled");
        return false;
      }
      case Fault::None: return false;
    }
    return false;
  }

  DeviceProvider& inner_;
  std::atomic<bool> gone_{false};
  std::atomic<bool> without_trash_{false};
  int fault_call_ = 0;
  Fault fault_ = Fault::None;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
  std::vector<std::string> calls_;
};

// Puts a provider in place of the system one for a test's length.
class ProviderInPlace {
 public:
  explicit ProviderInPlace(DeviceProvider& provider) { set_device_provider_for_testing(&provider); }
  ~ProviderInPlace() { set_device_provider_for_testing(nullptr); }
  ProviderInPlace(const ProviderInPlace&) = delete;
  ProviderInPlace& operator=(const ProviderInPlace&) = delete;
};

}  // namespace tx::remote::device_test
