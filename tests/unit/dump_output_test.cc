// The dump filter's output as the pump sends it: the bytes it queues are the bytes handed on,
// in their order, whichever of them are runs of the read buffer and wherever text goes in.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "base/error.h"

#include "hx_import/databases/dump_output.h"

namespace {

using hx::import::DumpOutput;

// Takes what is queued as the pump does, `step` bytes at most at a time, `limit` in all.
std::string drain(DumpOutput& out, size_t step, size_t limit = std::string::npos) {
  std::string sent;
  while (!out.empty() && sent.size() < limit) {
    size_t count = std::min({step, out.front().size - out.front_taken(), limit - sent.size()});
    sent.append(out.front_data(), count);
    out.take(count);
  }
  return sent;
}

TEST(DumpOutputTest, RunsOfTheInputAndTextOfItsOwn) {
  std::string input = "INSERT INTO t VALUES (1,'a');\nCREATE VIEW v AS SELECT 1;\n";
  std::string elsewhere = input;  // the same bytes, as a rewritten line holds them
  DumpOutput out;
  out.input(input.data(), input.size(), 1000);
  out.keep(input.data(), 10);
  out.keep(input.data() + 10, 20);         // follows the run: the same piece
  out.keep(elsewhere.data() + 30, 7);      // outside the input: copied
  out.add(" ");
  out.keep(input.data() + 37, input.size() - 37);
  EXPECT_EQ(out.text(), input.substr(0, 37) + " " + input.substr(37));
  EXPECT_EQ(out.first_run(0), 1000u);
  EXPECT_EQ(drain(out, 7), input.substr(0, 37) + " " + input.substr(37));
  EXPECT_EQ(out.queued(), 0u);
  EXPECT_EQ(out.first_run(5), 5u);
}

TEST(DumpOutputTest, InsertedTextGoesWhereItWasPut) {
  const std::string input = "CREATE VIEW v AS SELECT 1;\n";
  const std::string definer = "DEFINER=`u`@`localhost` ";
  struct Case {
    const char* name;
    size_t taken;  // bytes sent before the insert
    bool copied;   // the word lies in a piece of text
  };
  const Case cases[] = {{"in a run", 0, false}, {"in a run partly sent", 3, false},
                        {"in a run sent up to the place", 7, false}, {"in text", 0, true},
                        {"in text partly sent", 5, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string copy = input;
    DumpOutput out;
    out.input(input.data(), input.size(), 0);
    const char* from = c.copied ? copy.data() : input.data();
    out.keep(from, 7);
    std::string sent = drain(out, 2, c.taken);
    size_t word = out.size();
    out.keep(from + 7, 4);
    out.insert(word, definer);
    out.keep(from + 11, input.size() - 11);
    out.insert(out.size(), "-- end\n");
    EXPECT_THROW(out.insert(c.taken ? c.taken - 1 : out.size() + 1, "x"), hx::Error);
    EXPECT_EQ(sent + drain(out, 3), "CREATE " + definer + "VIEW v AS SELECT 1;\n-- end\n");
  }
}

}  // namespace
