// Brokered reads through the headless host: a viewer window asks, "main"
// hears the event, claims the request, answers it, and the viewer's call
// returns. Timed one at a time and with several in flight (a window may have
// up to 64); prints round trips per second.
//   broker_round_trips_bench [ROUND_TRIPS]
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>

#include "host_pipe.h"

namespace {

using Clock = std::chrono::steady_clock;

// The id alone tells which step a reply belongs to: viewer requests count up from 1,000, claims
// from 10,000,000 and answers from 20,000,000. The ranges stay apart while fewer than about ten
// million trips are made.
constexpr int kClaimBase = 10'000'000;
constexpr int kReplyBase = 20'000'000;
constexpr std::string_view kEventMark = R"({"event":"tx:viewer-read-request","target":"main","payload":")";

std::string request_line(int id, const std::string& path) {
  return fmt::format(
      R"({{"id":{},"cmd":"viewer_read_request","args":{{"request":{{"command":"read_text_file","args":{{"path":"{}"}}}}}},"window":"viewer-1"}})"
      "\n",
      id, path);
}

// Plays both windows over one pipe from a single thread. Each line read decides the next line
// sent: event, claim, answer, and then a new request once the viewer's reply has come.
class BrokerDriver {
 public:
  BrokerDriver(tx::bench::HostPipe& host, std::string path) : host_(host), path_(std::move(path)) {}

  // `total` round trips with up to `in_flight` viewer requests open at once.
  // Round trips per second, or a negative number when a reply was wrong.
  double run(int total, int in_flight) {
    // Ids go on from the previous run, so a run of 500 starting at 1000 is followed by one
    // starting at 1500. Smaller ids are ignored below.
    const int first = next_request_;
    int started = 0;
    int finished = 0;
    const auto start = Clock::now();
    // The opening requests go out in one write, which fills the window before the first reply is
    // read.
    std::string batch;
    while (started < total && started < in_flight) batch += request_line(first + started++, path_);
    host_.send(batch);
    std::string line;
    while (finished < total) {
      if (!host_.read_line(line)) return -1;
      if (line.starts_with(kEventMark)) {
        const int claim = kClaimBase + next_claim_++;
        // The broker's id is the 64 characters right after the mark. It is kept under the claim id
        // because the answer has to name it later.
        broker_ids_[claim] = line.substr(kEventMark.size(), 64);
        host_.send(fmt::format(R"({{"id":{},"cmd":"viewer_get_request","args":{{"id":"{}"}},"window":"main"}})" "\n",
                               claim, broker_ids_[claim]));
        continue;
      }
      if (!line.starts_with("{\"id\":")) continue;  // other events
      // Six characters, {"id":, come before the number, and atoi stops at the comma after it.
      const int id = std::atoi(line.c_str() + 6);
      // The ranges are tested from the highest down, since an answer's id would also pass the
      // lower tests.
      if (id >= kReplyBase) {
        if (line.find("\"ok\":null") == std::string::npos) return fail(line);
      } else if (id >= kClaimBase) {
        if (line.find("\"ok\":{") == std::string::npos) return fail(line);
        // Extracting removes the entry as it is used, so the map holds only claims still waiting
        // for their reply.
        const auto claimed = broker_ids_.extract(id);
        host_.send(fmt::format(
            R"({{"id":{},"cmd":"viewer_read_reply","args":{{"id":"{}","value":"x"}},"window":"main"}})" "\n",
            kReplyBase + id - kClaimBase, claimed.mapped()));
      } else if (id >= first) {
        if (line.find("\"ok\":\"x\"") == std::string::npos) return fail(line);
        ++finished;
        // Each finished trip starts one more until the total is reached, which keeps the number in
        // flight steady.
        if (started < total) host_.send(request_line(first + started++, path_));
      }
    }
    next_request_ += total;
    return total / std::chrono::duration<double>(Clock::now() - start).count();
  }

 private:
  static double fail(const std::string& line) {
    std::fprintf(stderr, "unexpected reply: %s\n", line.c_str());
    return -1;
  }

  tx::bench::HostPipe& host_;
  std::string path_;
  int next_request_ = 1'000;
  int next_claim_ = 0;
  // Claim id to broker id, from the claim being sent until its reply arrives.
  std::unordered_map<int, std::string> broker_ids_;
};

}  // namespace

int main(int argc, char** argv) {
  const int total = argc > 1 ? std::atoi(argv[1]) : 20'000;
  const auto work = std::filesystem::temp_directory_path() / fmt::format("tx-broker-bench-{}", ::getpid());
  std::filesystem::create_directories(work);
  const std::string file = (work / "item.txt").string();
  std::FILE* out = std::fopen(file.c_str(), "w");
  std::fputs("x", out);
  std::fclose(out);
  int status = 0;
  {
    tx::bench::HostPipe host(TX_HEADLESS_PATH, (work / "config").string());
    host.send(fmt::format(
        R"({{"id":1,"cmd":"register_viewer_resource","args":{{"label":"viewer-1","path":"{}","directory":false}},"window":"main"}})"
        "\n",
        file));
    std::string line;
    // The viewer's requests name this path, so its registration must be answered before the first
    // one is sent. Other lines are dropped.
    while (host.read_line(line) && !line.starts_with("{\"id\":1,")) {
    }
    BrokerDriver driver(host, file);
    // The warm-up result is not used; its trips only bring the host to a steady state.
    driver.run(500, 1);  // warm-up
    for (const int in_flight : {1, 8, 32}) {
      const double rate = driver.run(total, in_flight);
      // A failed rate sets the exit status, but the remaining widths are still tried.
      if (rate < 0) status = 1;
      std::printf("broker round trips, %2d in flight: %8.0f /s\n", in_flight, rate);
    }
  }
  std::filesystem::remove_all(work);
  return status;
}
