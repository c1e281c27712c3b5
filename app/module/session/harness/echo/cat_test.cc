// A whole echo run over a real loop-back program, /bin/cat, on pipes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "app/module/session/harness/echo/echo.h"
#include "app/module/session/harness/echo/echo_testutil.h"
#include "app/module/session/harness/echo/pipe_channel_testutil.h"

namespace quav::session::harness::echo {
namespace {

using ::testing::ElementsAre;

// Bounds each wait on the child process, so an observation that never arrives ends in a failure
// and not in a hang.
base::Context Patience() { return base::Context().WithTimeout(30 * base::kSecond); }

TEST(CatTest, ConversationOverARealChild) {
  auto channel = std::make_shared<PipeChannel>(std::vector<std::string>{"/bin/cat"});
  RunSpec spec;
  spec.RuntimeID = "rt_cat";
  spec.WorkingDir = "/work/a";
  spec.Channel = channel;
  std::shared_ptr<harness::Run> run = Adapter().Open({}, spec);
  Receiver<Observation> out = run->Observations();
  int64_t seq = 0;
  // Checks that sequence numbers run on without a gap over the whole test, as `seq` lives outside
  // the lambda. It stops at the first missing observation, so a short result then fails the
  // matcher too.
  auto take = [&](size_t n) {
    std::vector<std::string> got;
    for (size_t i = 0; i < n; ++i) {
      std::optional<Observation> o = out.Recv(Patience());
      if (!o) {
        ADD_FAILURE() << "no observation came";
        break;
      }
      EXPECT_EQ(o->Seq, ++seq);
      got.push_back(Describe(*o));
    }
    return got;
  };
  // Discards the start sequence: conversation, ready, settings and commands.
  take(4);

  Input in;
  in.Text = "hello";
  run->Submit({}, in);
  EXPECT_THAT(take(5), ElementsAre("KindTurnOpened turn=t1 source=0",
                                   "KindMessage turn=t1 msg=m1 text=\"echo: hello\" final "
                                   "model=echo-1",
                                   "KindTurnEnded turn=t1 native=echo-rt_cat/rt_cat/t1 end=1 "
                                   "usage{in=5 cache=0 out=11}",
                                   "KindContext tokens=5 window=200000", "KindReady"));

  in.Text = "run make";
  run->Submit({}, in);
  take(3);
  Answer allow;
  allow.Choice = "allow";
  // Request and answer ids carry the number of their turn: the second turn holds r2 and answers
  // with message a2.
  run->Respond({}, "r2", allow);
  EXPECT_THAT(take(2), ElementsAre("KindResolved turn=t2 req=r2 res=0",
                                   "KindMessage turn=t2 msg=a2 text=\"ran make\" final "
                                   "model=echo-1"));
  // The rest of the turn: its end, the context and the ready mark.
  take(3);

  Capability<Tuner>(run)->Tune(Patience(), {"echo-7", "", ""});
  EXPECT_EQ(take(1)[0], "KindSettings model=echo-7 effort=medium mode=default version=0");

  // The program's output ends: a finished run delivers what it has and ends its stream.
  Capability<Finisher>(run)->Finish();
  // End of file on its input makes cat exit, which ends the run's lines. Finish has to come first,
  // so that this end counts as expected.
  channel->CloseInput();
  EXPECT_FALSE(out.Recv(Patience()));
  run->Close();
}

}  // namespace
}  // namespace quav::session::harness::echo
