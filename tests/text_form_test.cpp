#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "internal/config/config.h"
#include "internal/monitor/event/types.h"
#include "tests/time_points.h"

namespace tarnwick {
namespace {

using namespace std::string_literals;
using test::At;
using test::Zone;

TEST(TextForm, WorkedLoginEventRendersByteForByte) {
  monitor::SSHLoginEvent event;
  // The wall fraction drops trailing zeros, so 120'000'000 ns prints as .12, while the monotonic
  // reading keeps nine digits: 12'345'678'900 ns prints as m=+12.345678900.
  event.Timestamp = At(Zone("Asia/Shanghai"), absl::CivilSecond(2024, 3, 5, 9, 5, 3), 120'000'000,
                       12'345'678'900);
  event.Hostname = "web1";
  event.Username = "root";
  event.Method = "publickey";
  event.SourceIP = "192.0.2.7";
  event.Port = "50022";
  event.Service = "sshd";
  event.PID = "4321";
  event.Message = "Accepted publickey for root from 192.0.2.7 port 50022 ssh2";
  std::string out;
  monitor::AppendTextForm(&out, std::make_shared<const monitor::SSHLoginEvent>(event));
  EXPECT_EQ(out,
            "&{Timestamp:2024-03-05 09:05:03.12 +0800 CST m=+12.345678900 Hostname:web1 "
            "Username:root Method:publickey SourceIP:192.0.2.7 Port:50022 Service:sshd PID:4321 "
            "Message:Accepted publickey for root from 192.0.2.7 port 50022 ssh2}");
}

TEST(TextForm, EmptyFieldsAndRawBytesAreCarriedUnchanged) {
  monitor::SSHLoginEvent event;
  event.Timestamp = At(absl::UTCTimeZone(), absl::CivilSecond(2024, 1, 2, 3, 4, 5), 0, 1);
  // The explicit length keeps the NUL and the "t" after it; the s suffix on the expected literal
  // does the same there.
  event.Username = std::string("r\xff\x00t", 4);
  // The newline and the percent sequences must come out verbatim, neither escaped nor taken as a
  // format.
  event.Message = "two\nlines %s %v";
  std::string out;
  monitor::AppendTextForm(&out, event);
  EXPECT_EQ(out,
            "&{Timestamp:2024-01-02 03:04:05 +0000 UTC m=+0.000000001 Hostname: "
            "Username:r\xff\x00t Method: SourceIP: Port: Service: PID: Message:two\nlines %s %v}"s);

  // An empty last field still prints its name and colon, right before the closing brace.
  event.Message.clear();
  out.clear();
  monitor::AppendTextForm(&out, event);
  EXPECT_TRUE(out.ends_with(" PID: Message:}")) << out;
}

TEST(TextForm, AbsentPayloadIsNil) {
  std::string out;
  monitor::AppendTextForm(&out, monitor::Payload());
  EXPECT_EQ(out, "<nil>");
}

TEST(TextForm, Settings) {
  EXPECT_EQ(config::TextForm({.Enabled = true, .DisplayOnShell = true, .AlertOnRootLogin = true}),
            "&{Enabled:true DisplayOnShell:true AlertOnRootLogin:true}");
  EXPECT_EQ(config::TextForm({.Enabled = true, .DisplayOnShell = false, .AlertOnRootLogin = true}),
            "&{Enabled:true DisplayOnShell:false AlertOnRootLogin:true}");
}

}  // namespace
}  // namespace tarnwick
