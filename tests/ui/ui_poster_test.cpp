/*
 * Checks that callables posted to a UiPoster from worker threads run on the thread of its target,
 * in the order posted, and that none runs after clear(). The tests make a QObject target and a
 * shared poster, post from std::thread workers and then turn the event loop on their own thread,
 * where queued work gets its chance to run. Where a test destroys the target itself, it calls
 * clear() first.
 */
#include <QTest>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "ui/ui_poster.h"

namespace zok {

class UiPosterTest : public QObject {
    Q_OBJECT

  private slots:
    void runs_posted_work_on_the_ui_thread_in_order();
    void cleared_target_gets_nothing();
    void work_queued_for_a_destroyed_target_never_runs();
    void threads_may_post_while_the_target_goes();
};

void UiPosterTest::runs_posted_work_on_the_ui_thread_in_order() {
    QObject target;
    auto poster = std::make_shared<UiPoster>(&target);
    const auto ui_thread = std::this_thread::get_id();
    std::vector<int> order;
    bool all_on_ui_thread = true;

    // The worker only posts; the vector and the flag are touched on the test's thread alone, so
    // they need no lock.
    std::thread worker([&] {
        for (int i = 0; i < 20; ++i) {
            poster->post([&, i] {
                all_on_ui_thread = all_on_ui_thread && std::this_thread::get_id() == ui_thread;
                order.push_back(i);
            });
        }
    });
    worker.join();

    QTRY_COMPARE(order.size(), std::size_t{20});
    QVERIFY(all_on_ui_thread);
    for (int i = 0; i < 20; ++i) {
        QCOMPARE(order[static_cast<std::size_t>(i)], i);
    }
}

void UiPosterTest::cleared_target_gets_nothing() {
    QObject target;
    auto poster = std::make_shared<UiPoster>(&target);
    bool ran = false;

    poster->clear();
    std::thread worker([&] { poster->post([&] { ran = true; }); });
    worker.join();

    // A wrongly queued call gets 50 ms of event loop in which to show itself.
    QTest::qWait(50);
    QVERIFY(!ran);
}

void UiPosterTest::work_queued_for_a_destroyed_target_never_runs() {
    auto target = std::make_unique<QObject>();
    auto poster = std::make_shared<UiPoster>(target.get());
    bool ran = false;

    std::thread worker([&] { poster->post([&] { ran = true; }); });
    worker.join();
    poster->clear();
    target.reset();

    QTest::qWait(50);
    QVERIFY(!ran);
}

void UiPosterTest::threads_may_post_while_the_target_goes() {
    auto target = std::make_unique<QObject>();
    auto poster = std::make_shared<UiPoster>(target.get());
    std::atomic<int> ran{0};
    std::atomic<bool> gone{false};
    std::atomic<bool> stop{false};
    std::atomic<int> ran_after_gone{0};

    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
        workers.emplace_back([poster, &ran, &gone, &stop, &ran_after_gone] {
            while (!stop) {
                poster->post([&] {
                    ran_after_gone += gone ? 1 : 0;
                    ++ran;
                });
                std::this_thread::yield();
            }
        });
    }

    // Makes sure posting is well under way before the target goes.
    QTRY_VERIFY(ran > 100);
    poster->clear();
    target.reset();
    // No events are handled between clear() and this line, so a call that sees gone as true has
    // outlived the target.
    gone = true;
    QTest::qWait(50);
    stop = true;
    for (auto& worker : workers) {
        worker.join();
    }
    // Runs whatever was still queued when the workers stopped, so the count is final.
    QCoreApplication::processEvents();
    QCOMPARE(ran_after_gone.load(), 0);
}

}  // namespace zok

QTEST_GUILESS_MAIN(zok::UiPosterTest)
#include "ui_poster_test.moc"
