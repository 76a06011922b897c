#pragma once

#include <QString>
#include <algorithm>
#include <map>
#include <utility>

namespace tessary::localrelay {

// Which user's queued work a pool of worker threads takes next: the users take turns, one
// piece of work at a time, in the order of their names after the one served last. No user
// runs on every thread at once, and the other users together never hold the last thread,
// which the user kept apart (the one who runs the relay) finds free whatever they queued:
// its wait never grows with their number. Not thread safe: a pool that asks from several
// threads guards it with its own lock.
class WorkerShares
{
public:
    explicit WorkerShares(int threads)
        : _threads(std::max(1, threads))
    {
    }

    void setApart(const QString &user) { _apart = user; }
    int threads() const { return _threads; }

    // Whether one more piece of `user`'s work may start now.
    bool mayStart(const QString &user) const;
    // The first user of `queued` (work waiting, by user) after the one served last that may
    // start one more piece and that `alsoMay` lets; queued.end() when none may.
    template <typename Queued, typename AlsoMay>
    typename Queued::iterator next(Queued &queued, const AlsoMay &alsoMay) const
    {
        const auto eligible = [&](const auto &entry) { return mayStart(entry.first) && alsoMay(entry.first); };
        auto after = std::find_if(queued.upper_bound(_last), queued.end(), eligible);
        if (after == queued.end())
            after = std::find_if(queued.begin(), queued.end(), eligible);
        return after;
    }
    template <typename Queued>
    typename Queued::iterator next(Queued &queued) const
    {
        return next(queued, [](const QString &) { return true; });
    }
    // Takes the first piece of the user `chosen` points at (from next()) out of `queued`,
    // into `user` and `job`, and counts it started.
    template <typename Queued, typename Job>
    void take(Queued &queued, typename Queued::iterator chosen, QString &user, Job &job)
    {
        user = chosen->first;
        job = std::move(chosen->second.front());
        chosen->second.pop_front();
        if (chosen->second.empty())
            queued.erase(chosen);
        started(user);
    }
    // A piece of the user's work went to a thread (the user is then the one served last),
    // and one came back.
    void started(const QString &user);
    void finished(const QString &user);

    int running(const QString &user) const;
    int running() const { return _total; }

private:
    // The most one user, or all users but the one kept apart together, may run at once.
    int most() const { return std::max(1, _threads - 1); }

    int _threads;
    QString _apart;
    std::map<QString, int> _running;
    int _total = 0;
    int _others = 0;   // of the users not kept apart
    QString _last;
};

} // namespace tessary::localrelay
