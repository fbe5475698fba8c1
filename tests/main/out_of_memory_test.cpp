// Running out of memory fails one call, never the host. The sanitizers end
// the process on a failed allocation instead of throwing, so this test
// program replaces the allocation functions: above a size set by the test,
// an allocation throws std::bad_alloc as it would on a machine out of memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <sstream>

#include "json/json.h"
#include "main/headless_host.h"
#include "main/in_process_host.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace {

std::atomic<std::size_t> largest_allocation{static_cast<std::size_t>(-1)};

void* allocate(std::size_t size) {
  if (size > largest_allocation.load(std::memory_order_relaxed)) throw std::bad_alloc();
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

}  // namespace

// Every plain form is replaced, so that each memory block is freed by the
// allocator that made it; the aligned forms stay with the sanitizer.
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }

namespace tx {
namespace {

class AllocationLimit {
 public:
  explicit AllocationLimit(std::size_t bytes) { largest_allocation = bytes; }
  ~AllocationLimit() { largest_allocation = static_cast<std::size_t>(-1); }
};

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(HostOutOfMemory, EachCallFailsAloneAndTheHostGoesOn) {
  test::TempDir temp;
  const auto file = temp.path() / "two-mib.bin";
  test::write_file(file, std::string(2 << 20, 'a'));

  constexpr std::size_t kLimit = 4 << 20;
  std::string input;
  // A line whose buffer would pass the limit.
  input += R"({"id":1,"cmd":"is_development_build","args":{"a":")" + std::string(6 << 20, 'x') +
           "\"}}\n";
  // A line that fits but whose 400,000 strings do not, once the call reads
  // its arguments: the call fails, with its id.
  input += R"({"id":2,"cmd":"path_exists","args":{"paths":[)" + repeated(R"("a",)", 400'000) +
           R"("a"]}})" "\n";
  // A call whose reply (2 MiB as numbers) does not fit.
  input += fmt::format(R"({{"id":3,"cmd":"read_binary_file","args":{{"path":{}}}}})",
                       json::to_text(file.string())) +
           "\n";
  input += R"({"id":4,"cmd":"is_development_build"})" "\n";

  test::InProcessRun run;
  {
    const AllocationLimit limit(kLimit);
    run = test::run_host_in_process(input);
  }
  EXPECT_EQ(run.exit_code, 0);
  std::vector<std::string> lines;
  std::istringstream out(run.output);
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  // The read runs as a task: its reply may come after the next call's.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"({"id":2,"err":"Command path_exists ran out of memory"})",
                       R"({"id":3,"err":"Command read_binary_file ran out of memory"})",
                       R"({"id":4,"ok":false})",
                       R"({"id":null,"err":"invalid request: out of memory"})",
                   }));
}

}  // namespace
}  // namespace tx
