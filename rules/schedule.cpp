// The time-driven rule tests: schedule rules, which fire once in their target
// minute and run their action as a job on a thread of its own, and
// human-count rules, which alarm when the day's count crosses a threshold.
// Both take the current time from their caller.
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/util/util.h"
#include "records/human_counter/human_counter.h"
#include "rules/rule_set.h"
#include "rules/rules.h"
#include "tallyra.h"

namespace tlx {
namespace {

// Schedule job threads, joined when they are reaped or at unload.
class JobThreads {
  public:
    // A std::thread destroyed while still joinable ends the process, so threads still in the list
    // are joined first.
    ~JobThreads() { join_all(); }

    // Takes job and runner by value and moves them into the thread, so nothing on the caller's
    // stack is used after it returns. Finished threads are reaped on each start, which keeps the
    // list from growing with every job run.
    void start(MatchedAction job, ActionRunner runner) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::lock_guard<std::mutex> lock(mu_);
        reap_locked();
        jobs_.push_back(Job{std::thread([job = std::move(job), runner = std::move(runner), done] {
                                log("tlx_cond_job_proc: [SCHE] job_type(%d) freq(%d) act_type(%d)",
                                    job.schedule_attachment, job.schedule_freq,
                                    job.action.action_type);
                                run_action_with(runner, job);
                                log("tlx_cond_job_proc: Complete");
                                // Set as the job's last step, so reap_locked() can join a thread
                                // whose flag is true with almost no wait.
                                done->store(true);
                            }),
                            done});
    }

    // Swaps the list out under mu_ and joins without it, so a long job does not block start(). A
    // job started meanwhile goes into the emptied list and is not waited for here.
    void join_all() {
        std::vector<Job> jobs;
        {
            std::lock_guard<std::mutex> lock(mu_);
            jobs.swap(jobs_);
        }
        for (Job& j : jobs)
            if (j.thread.joinable()) j.thread.join();
    }

  private:
    struct Job {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    // Needs mu_ held. erase() returns the next element, so the iterator advances only when nothing
    // was removed.
    void reap_locked() {
        for (auto it = jobs_.begin(); it != jobs_.end();) {
            if (it->done->load()) {
                it->thread.join();
                it = jobs_.erase(it);
            } else {
                ++it;
            }
        }
    }

    std::mutex mu_;
    std::vector<Job> jobs_;
};

JobThreads& job_threads() {
    static JobThreads jobs;
    return jobs;
}

}  // namespace

void join_schedule_jobs() {
    job_threads().join_all();
}

// The returned action is empty on every path: matches run on their own threads and their results
// are dropped.
CondAction tlx_cond_test_time(time_t now) {
    CondAction result = empty_action();
    if (no_rules("tlx_cond_test_time")) return result;
    log("tlx_cond_test_time: [SCHE]Check.");
    struct tm local {};
    localtime_r(&now, &local);
    std::vector<MatchedAction> jobs;
    {
        std::lock_guard<std::recursive_mutex> lock(rules_lock());
        for (CondTrigger& t : rule_set().triggers) {
            if (t.event_type != COND_EV_SCHEDULE) continue;
            // A schedule_freq other than 10 or 100, such as 0, has no day test and can match
            // daily. tm_wday counts from 0 for Sunday, tm_mday from 1.
            if (t.schedule_freq == 10) {
                log("tlx_cond_test_time: [SCHE] schedule_freq(week) freq_val(%d) now_weekday(%d)",
                    t.schedule_val, local.tm_wday);
                if (t.schedule_val != local.tm_wday) continue;
            } else if (t.schedule_freq == 100) {
                log("tlx_cond_test_time: [SCHE] schedule_freq(month) freq_val(%d) "
                    "now_monthday(%d)",
                    t.schedule_val, local.tm_mday);
                if (t.schedule_val != local.tm_mday) continue;
            }
            if (t.schedule_hour == local.tm_hour && t.schedule_minute == local.tm_min) {
                // Keeps repeated calls within the target minute from firing twice: a match at
                // 08:30:05 masks a call at 08:30:35, 35 seconds later. A time earlier than the
                // last run is not masked.
                if (now >= t.schedule_last_run && now - t.schedule_last_run <= 60) {
                    log("tlx_cond_test_time: [SCHE] in mask duration, Skip");
                    continue;
                }
                t.schedule_last_run = now;
                log("tlx_cond_test_time: [SCHE] Match!!! Run JOB");
                // match_of() copies what the job needs, since a new set-up may replace the trigger
                // once the lock is released.
                jobs.push_back(match_of(t, RuleFamily::schedule_job));
            } else {
                log("tlx_cond_test_time: [SCHE] target time(%02d:%02d) now(%02d:%02d)",
                    t.schedule_hour, t.schedule_minute, local.tm_hour, local.tm_min);
                // Outside the target minute the mark is cleared, so the next match is measured
                // from 0 and passes the 60-second test.
                t.schedule_last_run = 0;
            }
        }
    }
    // Jobs start after the lock is released and run without it, with the
    // runner registered when they matched.
    ActionRunner runner = jobs.empty() ? ActionRunner() : current_action_runner();
    for (MatchedAction& job : jobs) {
        try {
            // std::thread throws when no thread can be created; catching it per job lets the
            // remaining ones start.
            job_threads().start(std::move(job), runner);
        } catch (const std::exception& ex) {
            log("tlx_cond_test_time: [SCHE] job thread fail(%s)", ex.what());
        }
    }
    return result;
}

// Returns the action of the last trigger that fired, or an empty one. The rules lock stays held
// while actions run, as run_action() reads the registered runner without locking.
CondAction tlx_cond_test_hunman(time_t now) {
    CondAction result = empty_action();
    if (no_rules("tlx_cond_test_hunman")) return result;
    log("tlx_cond_test_hunman: [Human]Check.");
    struct tm today {};
    localtime_r(&now, &today);
    std::lock_guard<std::recursive_mutex> lock(rules_lock());
    for (CondTrigger& t : rule_set().triggers) {
        if (t.event_type != COND_EV_HUMAN_COUNT) continue;
        int32_t in = 0;
        int32_t out = 0;
        // With the database closed there are no totals to compare: the
        // trigger keeps its state until they can be read again.
        if (tlx_query_summary_day_human_counter(t.dev_id, t.cam_idx, today, &in, &out) != 0)
            continue;
        // Never below zero: in 3 and out 5 give a stay of 0.
        int32_t stay = in - out > 0 ? in - out : 0;
        log("tlx_cond_test_hunman: [Human] dev_id(%s) in(%d) out(%d) stay(%d)", t.dev_id.c_str(),
            in, out, stay);
        int32_t value;
        if (t.human_type == 0)
            value = in;
        else if (t.human_type == 1)
            value = out;
        else if (t.human_type == 2)
            value = stay;
        else
            continue;
        // alarmed makes each crossing fire once. With human_cond 1 and threshold 10, a count of 10
        // is quiet, 11 fires, 12 stays quiet, a return to 10 rearms and the next 11 fires again.
        // With human_cond 0, 9 fires and 10 rearms.
        bool fire = false;
        if (t.human_cond == 0 && value < t.threshold && !t.alarmed) {
            log("tlx_cond_test_hunman: Alarmed. val(%d) < threshold(%d)", value, t.threshold);
            fire = true;
        } else if (t.human_cond == 1 && value > t.threshold && !t.alarmed) {
            log("tlx_cond_test_hunman: Alarmed. val(%d) > threshold(%d)", value, t.threshold);
            fire = true;
        } else if (t.human_cond == 0 && value >= t.threshold && t.alarmed) {
            log("tlx_cond_test_hunman: Idle val(%d) >= threshold(%d)", value, t.threshold);
            t.alarmed = 0;
        } else if (t.human_cond == 1 && value <= t.threshold && t.alarmed) {
            log("tlx_cond_test_hunman: Idle val(%d) <= threshold(%d)", value, t.threshold);
            t.alarmed = 0;
        }
        if (!fire) continue;
        HumanRuleEvent ev;
        ev.dev_id = t.dev_id;
        ev.cam_idx = t.cam_idx;
        ev.human_type = t.human_type;
        ev.human_cond = t.human_cond;
        ev.threshold = t.threshold;
        ev.in_count = in;
        ev.out_count = out;
        MatchedAction m = match_of(t, RuleFamily::human_count);
        // ev lives only for this pass of the loop, so the pointer is good only during the
        // run_action() call below.
        m.human = &ev;
        result = run_action(m);
        t.alarmed = 1;
    }
    return result;
}

}  // namespace tlx
