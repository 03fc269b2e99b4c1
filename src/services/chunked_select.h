#pragma once

// Reads the rows whose column holds one of a list of values, in statements of a bounded
// number of bound values each, so that a long list never meets SQLite's limit on
// parameters. No values, no statement.

#include "db/connection.h"
#include "db/query.h"

#include <QList>

namespace qv::services {

// Far below SQLite's smallest limit on bound values (999), leaving room for the rest of
// the filter.
inline constexpr qsizetype kIdsPerStatement = 500;

// The rows of `table` matching `filter` whose `column` is one of `values`, statement by
// statement; `order` holds within each statement only.
template <typename T, typename V>
QList<typename T::Row> selectWhereIn(db::Transaction& tx, const T& table, const db::Col<V>& column,
                                     const QList<V>& values, const db::Expr& filter = {},
                                     const QList<db::OrderTerm>& order = {}) {
    QList<typename T::Row> rows;
    for (qsizetype begin = 0; begin < values.size(); begin += kIdsPerStatement) {
        const QList<V> part = values.mid(begin, kIdsPerStatement);
        rows += tx.select(table, db::Query(column.in(part) && filter, order));
    }
    return rows;
}

} // namespace qv::services
