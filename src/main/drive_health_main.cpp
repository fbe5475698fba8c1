// tarvex-drive-health: reports one drive's hardware and health facts as JSON
// lines on standard output. The drive's mount point arrives in the
// environment variable TX_DRIVE_LETTER; the file manager bounds the run.
#include <cstdio>
#include <cstdlib>

#include "fs/drive_health_probe.h"

int main() {
  const char* mount_point = std::getenv("TX_DRIVE_LETTER");
  if (mount_point == nullptr || *mount_point == '\0') {
    std::fputs("{\"query_status\":\"invalid\"}\n", stdout);
    return 2;
  }
  tx::fs::report_drive_health(mount_point, stdout);
  return 0;
}
