// Objects a command hands to a page by numeric id instead of by value (an
// update found by the check, for one): each window has its own table, so a
// page can only name what was registered for it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tx::shell {

using ResourceId = std::uint32_t;

// Every kind of resource derives from this, so a look-up can tell kinds apart.
class Resource {
 public:
  virtual ~Resource() = default;
};

class ResourceTable {
 public:
  // Ids start at 1 and are never reused within a table.
  ResourceId add(std::shared_ptr<Resource> resource);

  // The resource stays in the table; the caller shares it.
  std::shared_ptr<Resource> find(ResourceId id) const;

  // Null when the id names nothing or a resource of another kind.
  template <class T>
  std::shared_ptr<T> find_as(ResourceId id) const {
    return std::dynamic_pointer_cast<T>(find(id));
  }

  bool remove(ResourceId id);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  ResourceId next_id_ = 1;
  std::map<ResourceId, std::shared_ptr<Resource>> resources_;
};

// The tables of all windows, by window label: a managed state.
class WindowResources {
 public:
  // The window's table, created on first use.
  std::shared_ptr<ResourceTable> table(std::string_view window);
  // Drops a closed window's table; holders of a share keep it alive.
  void forget_window(std::string_view window);

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<ResourceTable>, std::less<>> tables_;
};

}  // namespace tx::shell
