// The session-end reason in the stored language, and what the application
// does when the session ends.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app/lifecycle/lifecycle_fixture.h"
#include "app/lifecycle/session_end_reason.h"

namespace tx::app::lifecycle::test {
namespace {

// The views point at string literals, which live as long as the program, so the cases can be
// copied freely by the test framework.
struct ReasonCase {
  std::string_view language;
  std::string_view reason;
};

class ShutdownReason : public ::testing::TestWithParam<ReasonCase> {};

// One run per row below. The code is compared as a whole: es-419 has a row of its own, while
// es-4190 falls back to English although it starts with a known code.
TEST_P(ShutdownReason, ComesFromTheCatalogOfTheExactCode) {
  EXPECT_EQ(shutdown_reason_for_language(GetParam().language), GetParam().reason);
}

constexpr std::string_view kEnglish = "Tarvex has active or queued file operations.";
constexpr std::string_view kSpanish = "Tarvex tiene operaciones de archivos activas o en cola.";

INSTANTIATE_TEST_SUITE_P(
    Catalogs, ShutdownReason,
    ::testing::Values(
        ReasonCase{"en", kEnglish},
        ReasonCase{"cs-CZ",
                   "Tarvex má aktivní operace se soubory nebo operace se soubory ve frontě."},
        ReasonCase{"de", "Tarvex hat aktive oder in der Warteschlange befindliche Dateivorgänge."},
        ReasonCase{"es", kSpanish}, ReasonCase{"es-419", kSpanish},
        ReasonCase{"fr", "Tarvex a des opérations de fichiers actives ou en attente."},
        ReasonCase{"it", "Tarvex ha operazioni sui file attive o in coda."},
        ReasonCase{"ja-JP",
                   "Tarvex にはアクティブまたはキューに入れられたファイル操作があります。"},
        ReasonCase{"ko-KR", "Tarvex에 활성 또는 대기 중인 파일 작업이 있습니다."},
        ReasonCase{"pl-PL", "Tarvex wykonuje aktywne lub kolejkowane operacje na plikach."},
        ReasonCase{"pt-BR", "Tarvex possui operações de arquivo ativas ou em fila."},
        ReasonCase{"ru", "В Tarvex есть выполняющиеся операции или операции в очереди."},
        ReasonCase{"tr-TR", "Tarvex aktif veya sıradaki dosya işlemlerine sahiptir."},
        ReasonCase{"uk-UA", "Tarvex має активні або в черзі файлові операції."},
        ReasonCase{"zh-CN", "Tarvex 有活动或排队的文件操作。"},
        // No normalisation: other spellings are English.
        ReasonCase{"pt-br", kEnglish}, ReasonCase{"de-DE", kEnglish}, ReasonCase{"en-GB", kEnglish},
        ReasonCase{"", kEnglish}, ReasonCase{"es-4190", kEnglish}));

// Adds the two things these tests vary or count: the stored settings and the flush requests sent
// to the main window.
class SessionEnd : public LifecycleFixture {
 protected:
  // Replaces the whole content on each call. The stream is a temporary, so the text is written out
  // and the file closed before the function returns.
  void store_settings(std::string_view text) {
    std::ofstream(config_.path() / "settings.json", std::ios::binary) << text;
  }
  std::size_t flush_requests() {
    std::size_t count = 0;
    for (const auto& event : fixture_.shell().recorded_events()) {
      // Adds 1 for a match and 0 otherwise; an event of that name sent to another target is not
      // counted.
      count += event.event == kSessionFlushRequestedEvent && event.target == "main";
    }
    return count;
  }
};

// The settings change between the calls and the answers follow, so the language is read anew each
// time. A number as language and a string in place of the state object both give English.
TEST_F(SessionEnd, StoredLanguageIsReadFromTheSettingsState) {
  EXPECT_EQ(stored_interface_language(app()), "en");  // no settings at all
  store_settings(R"({"state":{"language":"de"}})");
  EXPECT_EQ(stored_interface_language(app()), "de");
  store_settings(R"({"state":{"language":7}})");
  EXPECT_EQ(stored_interface_language(app()), "en");
  store_settings(R"({"state":"de"})");
  EXPECT_EQ(stored_interface_language(app()), "en");
}

TEST_F(SessionEnd, UnreadableSettingsGiveEnglish) {
  // Broken JSON has to end in a usable reason, not an error: the two functions are chained here as
  // one lookup.
  store_settings("{ not json");
  EXPECT_EQ(shutdown_reason_for_language(stored_interface_language(app())), kEnglish);
}

TEST_F(SessionEnd, WithoutASystemBusTheIntegrationReportsWhy) {
  // Test machines run without a system bus; where one exists the
  // integration installs and this test has nothing to check.
  auto installed = install_shutdown_integration(app());
  if (installed) GTEST_SKIP() << "a system bus is available";
  EXPECT_FALSE(installed.error().text().empty());
}

// The error is the missing window whether or not the machine has a system bus, so the window has
// to be checked before connecting.
TEST_F(SessionEnd, NoMainWindowIsReportedBeforeAnythingElse) {
  shell().close_window("main");
  EXPECT_EQ(install_shutdown_integration(app()).error().text(), "window not found: main");
}

TEST_F(SessionEnd, EndingCancelsFlushesWaitsForTheWorkAndLetsEveryExitPass) {
  heartbeat();
  auto copy = registry_.admit("copy-1", "copy");
  ASSERT_TRUE(copy);
  // end_session() below keeps the test's thread until the work is done, so the release has to come
  // from another thread. Without it the call would run into the drain limit, as in the test after
  // this one.
  std::thread worker([&] {
    // The worker notices the cancellation and stops.
    while (registry_.close_lifecycle() != operations::CloseLifecycle::Closing) {
      std::this_thread::yield();
    }
    copy->release();
  });
  end_session(app());
  // Joined before the checks, and before copy, which the worker holds by reference, goes out of
  // scope.
  worker.join();

  EXPECT_EQ(flush_requests(), 2u);
  EXPECT_EQ(registry_.close_lifecycle(), operations::CloseLifecycle::Ended);
  // After the end the registry stays shut: the queue takes nothing, and a late operation is
  // refused with a reason of its own.
  EXPECT_FALSE(registry_.check_queue_accepting());
  EXPECT_EQ(registry_.admit("late", "copy").error(),
            operations::OperationAdmissionError::ApplicationClosing);
  EXPECT_TRUE(shell().simulate_close_request("main"));
}

TEST_F(SessionEnd, WorkThatDoesNotStopIsGivenUpOnAfterTheDrainLimit) {
  // Held until the test returns, so the registry has work during the whole of end_session().
  auto stuck = registry_.admit("copy-1", "copy");
  ASSERT_TRUE(stuck);
  const auto started = operations::Clock::now();
  end_session(app());
  // Only the lower bound is checked: the work gets the full limit before it is given up. The
  // lifecycle still reaches Ended, so stuck work cannot keep the session open.
  EXPECT_GE(operations::Clock::now() - started, kSessionEndDrainLimit);
  EXPECT_EQ(registry_.close_lifecycle(), operations::CloseLifecycle::Ended);
}

}  // namespace
}  // namespace tx::app::lifecycle::test
