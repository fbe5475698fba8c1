// FTP servers for the session tests, on 127.0.0.1 and free ports, stopped
// on every path: pure-ftpd with one virtual user in a temporary folder, and
// a scripted stand-in for what real servers do not do on request (refusals,
// odd listings, stalls, a dropped connection).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "remote/remote_records.h"
#include "test_support/temp_dir.h"

namespace tx::test {

// pure-ftpd (scripts/setup installs it) serving `home()` to the user
// "tester" with the password "secret". Its passive replies name the
// unroutable 10.255.255.1, so passive transfers work only by the address of
// the control connection. Uploads are held to a quota of 1 MiB.
class PureFtpServer {
 public:
  PureFtpServer();
  ~PureFtpServer();
  PureFtpServer(const PureFtpServer&) = delete;
  PureFtpServer& operator=(const PureFtpServer&) = delete;

  const std::filesystem::path& home() const { return home_; }
  std::uint16_t port() const { return port_; }
  remote::RemoteConfig config(bool passive = true) const;
  // Writes a file under home() that the server's user owns.
  void put(const std::string& relative, const std::string& content) const;
  std::optional<std::string> content(const std::string& relative) const;

 private:
  TempDir dir_;
  std::filesystem::path home_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// What the stand-in does with one command.
struct StandInAnswer {
  // The reply line; after a data transfer, the closing one.
  std::string reply;
  // A data command: "150" first, then these bytes on the data connection.
  std::optional<std::string> send;
  // A data command that reads the data connection to its end (STOR).
  bool receive = false;
  // Stops answering (after the "150" and the bytes of `send`) until the
  // stand-in is stopped.
  bool hold = false;
  // Closes the control connection after the reply.
  bool hang_up = false;
};

// The answer to a command, or none for the stand-in's own: USER 331, PASS
// 230, PWD, TYPE and REST accepted, PASV (naming 10.255.255.1) and PORT
// served, anything else 502 (SIZE too: every file's size is unknown).
using StandInScript = std::function<std::optional<StandInAnswer>(const std::string& command)>;

class FtpStandIn {
 public:
  // `greeting` empty: the stand-in never greets.
  explicit FtpStandIn(StandInScript script = {}, std::string greeting = "220 stand-in ready");
  ~FtpStandIn();
  FtpStandIn(const FtpStandIn&) = delete;
  FtpStandIn& operator=(const FtpStandIn&) = delete;

  std::uint16_t port() const { return port_; }
  remote::RemoteConfig config(bool passive = true) const;
  // Every command received so far, in order, as sent (PASS included).
  std::vector<std::string> commands() const;
  // The bytes received by each STOR, by its argument.
  std::map<std::string, std::string> stored() const;
  // How many control connections were accepted.
  int connections() const { return connections_.load(); }

 private:
  void serve();
  void converse(int control);
  bool transfer(int control, const StandInAnswer& answer, const std::string& argument);

  StandInScript script_;
  std::string greeting_;
  int listener_ = -1;
  int stop_ = -1;  // an eventfd that ends every wait of the stand-in
  std::uint16_t port_ = 0;
  int data_listener_ = -1;
  std::optional<std::pair<std::string, std::uint16_t>> active_target_;
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> commands_;
  std::map<std::string, std::string> stored_;
  std::thread thread_;
};

// Standard output written to a file while alive: the "FTP: " lines.
class CapturedStdout {
 public:
  CapturedStdout();
  ~CapturedStdout();
  CapturedStdout(const CapturedStdout&) = delete;
  CapturedStdout& operator=(const CapturedStdout&) = delete;
  std::string text() const;

 private:
  TempDir dir_;
  int saved_ = -1;
};

}  // namespace tx::test
