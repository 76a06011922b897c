#pragma once

#include "common/json.h"

#include <memory>

namespace tessary {

// One ledger row, shared with the snapshot a save encodes on a worker thread until the
// ledger changes it: a change then works on a copy of that row alone, so neither a save
// nor a change ever copies the whole ledger on the window's thread.
class UsageRow
{
public:
    UsageRow(Json row = Json())
        : _row(std::make_shared<Json>(std::move(row)))
    {
    }

    const Json &get() const { return *_row; }
    // The row to change; a copy of it while a snapshot still holds it. Only the ledger's
    // thread calls this, and only it makes snapshots, so a count of one cannot grow
    // meanwhile.
    Json &edit()
    {
        if (_row.use_count() > 1)
            _row = std::make_shared<Json>(*_row);
        return *_row;
    }

private:
    std::shared_ptr<Json> _row;
};

} // namespace tessary
