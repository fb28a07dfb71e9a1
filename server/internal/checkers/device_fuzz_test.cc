// A bounded fuzz run over the device-answer readers: valid RouterOS and
// UniFi answers, mutated and cut at random from a fixed seed, must keep the
// properties of testing/device_fuzz_checks.h. Longer runs: the libFuzzer
// target in fuzz/.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/pkg/runtime/testing/fuzz.h"
#include "core/pkg/runtime/text.h"
#include "server/internal/checkers/testing/device_fuzz_checks.h"

namespace ostrel::checkers {
namespace {

// Counts the mutated inputs; the seeds are checked in addition to these.
constexpr int kRuns = 20000;

// Feeds the same check with whole answers and with damaged ones. CheckDeviceAnswer returns an
// empty string when the properties hold and a description of the problem otherwise, so an input
// that is not valid JSON is no failure in itself.
TEST(DeviceAnswerFuzz, ReadersKeepTheirProperties) {
  // Covers a resource object, a resource list, a health list, UniFi answers and a bare string. The
  // first seed needs the J delimiter because its version text contains a parenthesis followed by a
  // quote, which would end a plain raw string early.
  const std::vector<std::string> seeds = {
      R"J({"uptime":"1w2d3h4m5s","cpu-load":"7%","total-memory":1000,"free-memory":250,"version":"7.12 (stable)",
          "board-name":"RB5009","platform":"MikroTik"})J",
      R"([{"uptime":"3600","cpu_load":3.5e1,"totalMemory":1e3,"free_memory":"250","boardName":"h\u00e9x"},{}])",
      R"([{"name":"voltage","value":"24"},{"name":"cpu-temperature","value":"0"},
          {"name":"board-temperature1","value":41.5}])",
      R"({"meta":{"rc":"ok"},"data":[
          {"type":"usw","model":"US8P60","mac":"aa:bb:cc:00:00:01","version":"6.6.55","uptime":100,"cpu":"3.5",
           "mem":20,"num_sta":4,"ip":"10.0.0.2","port_table":[{"up":true,"speed":1000}]},
          {"type":"ugw","model":"UXG-Lite","mac":"AA:BB:CC:00:00:02","uptime":86400,"cpu":0,"mem":null,
           "system-stats":{"cpu":"12.5","mem":"40"},"user-num_sta":9,"general_temperature":51},
          {"model":"UDM-Pro","mac":"aa:bb:cc:00:00:03","temperatures":-1,"uptime":-0}]})",
      R"({"data":[{"mac":"x","cpu":1}],"data":[{"model":"usg","cpu":-2.5E-3,"num_sta":18446744073709551615}]})",
      "\"\\ud83d\\ude00\"",
  };
  // Fragments aimed at edge cases: numbers beyond the range of a double at both ends, half of a
  // surrogate pair, bytes that are not valid UTF-8, brackets and quotes that upset the nesting,
  // and keys the readers look for.
  const std::vector<std::string> tokens = {"1e400",
                                           "-1e999",
                                           "1e-400",
                                           "\\u00e9",
                                           "\\ud83d\\ude00",
                                           "\\ud800",
                                           "\"data\":",
                                           "\"system-stats\":",
                                           "\"cpu\":",
                                           "\"mac\":",
                                           "null",
                                           "true",
                                           ",",
                                           "\"",
                                           "[",
                                           "{",
                                           "}",
                                           "]",
                                           "-0",
                                           "\xC3",
                                           "\xff",
                                           "  ",
                                           "\"AA:BB:CC:00:00:02\"",
                                           "\"ugw\"",
                                           "\"temperature\""};
  // The untouched seeds go first, so a failure here points at a reader or a seed and not at a
  // mutation.
  for (const auto& s : seeds) ASSERT_EQ(testing::CheckDeviceAnswer(s), "") << s;
  // The fixed number makes the inputs repeatable. Changing the seeds, the tokens or their order
  // can change what a given run number stands for.
  ostrel::testing::Mutator m(seeds, tokens, 20270105);
  for (int i = 0; i < kRuns; ++i) {
    const std::string input = m.Next();
    const std::string problem = testing::CheckDeviceAnswer(input);
    // The input is printed as hex too, since bytes such as 0xff may not survive a terminal or log.
    // ASSERT stops at the first problem, which keeps one fault from flooding the output.
    ASSERT_EQ(problem, "") << "run " << i << ", input " << HexLower(input) << "\n" << input;
  }
}

}  // namespace
}  // namespace ostrel::checkers
