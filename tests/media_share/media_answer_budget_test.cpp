// The room set aside for control answers: claims stop at the limit and go
// back with the answer, and a share out of room answers "Action Failed".
#include "share/media_answer_budget.h"

#include <gtest/gtest.h>

#include <future>

#include "share/media_hooks.h"
#include "share/media_state.h"
#include "share/share_context.h"
#include "test_support/wait_deadline.h"

namespace tx::share {
namespace media_answer_budget_test {

TEST(AnswerBudget, ClaimsStopAtTheLimitAndGoBack) {
  AnswerBudget budget(100);
  std::optional<AnswerBudget::Claim> first = budget.try_claim(60);
  ASSERT_TRUE(first);
  EXPECT_FALSE(budget.try_claim(41));
  // The largest size would wrap if simply added: 60 plus it comes to 59, which looks well under
  // 100. The check must refuse it all the same.
  EXPECT_FALSE(budget.try_claim(std::size_t(-1)));
  {
    // 60 + 40 fills the limit exactly, which is still allowed. The block ends this claim's life,
    // so 60 remain in use after it.
    auto second = budget.try_claim(40);
    ASSERT_TRUE(second);
    EXPECT_EQ(budget.in_use(), 100u);
  }
  first.reset();
  EXPECT_EQ(budget.in_use(), 0u);
  // The high-water mark keeps the peak of 100 after both claims are back.
  EXPECT_EQ(budget.high_water(), 100u);
}

// The request and the promise are taken by value, so the coroutine owns them across its
// suspension. The request still points at the fixture's own request and runtime, which must
// outlive the answer.
core::Task<void> answer_into(MediaRequest request, std::shared_ptr<std::promise<http::Response>> answer) {
  answer->set_value(co_await media_control_response(std::move(request), "cds",
                                                    "urn:schemas-upnp-org:service:ContentDirectory:1#GetSystemUpdateID",
                                                    "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                                                    "<s:Body><u:GetSystemUpdateID xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\"/>"
                                                    "</s:Body></s:Envelope>"));
}

// One media share whose control answers a test asks for one at a time.
class ControlAnswers : public ::testing::Test {
 protected:
  // Runs one control call on the runtime and blocks until its response is there. The completion
  // callback drops an exception, so a call that throws shows as a promise left unset. The response
  // is handed to the caller, and its room stays claimed for as long as the caller keeps it.
  http::Response ask() {
    auto answer = std::make_shared<std::promise<http::Response>>();
    auto future = answer->get_future();
    runtime.spawn(answer_into(MediaRequest{share, media, &request, &runtime}, answer), [](std::exception_ptr) {});
    return test::get_within(future, "the control answer");
  }

  core::Runtime runtime{1, 1};
  std::shared_ptr<ShareContext> share = [] {
    auto context = std::make_shared<ShareContext>();
    context->id = std::string(48, 'a');
    return context;
  }();
  // Declared after share, because its initializer reads share->id.
  std::shared_ptr<MediaState> media = create_media_state("http://10.77.0.1:8080", share->id);
  const http::Request request;
};

TEST_F(ControlAnswers, AShareOutOfRoomAnswersActionFailedUntilAnswersGoBack) {
  // The response is a temporary that is gone at the end of this statement, so its claim must be
  // back by the next check.
  EXPECT_EQ(ask().status, 200);
  EXPECT_EQ(media->answers.in_use(), 0u) << "the claim outlived its answer";
  EXPECT_EQ(process_answer_budget().in_use(), 0u);
  EXPECT_EQ(media->answers.high_water(), control_answer_claim());

  // Takes claims the size of one answer until no further one fits. Keeping them in held is what
  // leaves the share out of room for the call below.
  std::vector<AnswerBudget::Claim> held;
  while (auto claim = media->answers.try_claim(control_answer_claim())) held.push_back(std::move(*claim));
  EXPECT_EQ(held.size(), 8u);
  const http::Response refused = ask();
  EXPECT_EQ(refused.status, 500);
  EXPECT_NE(refused.body.find("<errorCode>501</errorCode><errorDescription>Action Failed</errorDescription>"),
            std::string::npos)
      << refused.body;
  held.clear();
  EXPECT_EQ(ask().status, 200);
}

TEST_F(ControlAnswers, AnswersNotYetSentKeepTheirRoomUntilLetGo) {
  // Eight answers the server holds for peers that do not read.
  std::vector<http::Response> unsent;
  // Holding the responses holds their claims, in the share's budget and in the process-wide one
  // alike.
  for (int i = 0; i < 8; ++i) unsent.push_back(ask());
  EXPECT_EQ(media->answers.in_use(), 8 * control_answer_claim());
  EXPECT_EQ(process_answer_budget().in_use(), 8 * control_answer_claim());
  EXPECT_EQ(ask().status, 500) << "a ninth answer was built beside eight unsent ones";
  unsent.pop_back();  // sent, or its connection dropped
  // This answer is dropped at once, so seven remain held until the clear.
  EXPECT_EQ(ask().status, 200);
  unsent.clear();
  EXPECT_EQ(media->answers.in_use(), 0u);
  EXPECT_EQ(process_answer_budget().in_use(), 0u);
}

}  // namespace media_answer_budget_test
}  // namespace tx::share
