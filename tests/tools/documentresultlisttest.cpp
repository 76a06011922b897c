// The side panel's list of the document tool's results: rows of any shape the tool may
// send, and a new selection that changes only the rows it concerns.
#include "tools/documentresultlist.h"

#include <gtest/gtest.h>
#include <vector>

using namespace tessary;

TEST(DocumentResultList, RowsOfAnyShapeTheToolSends)
{
    struct Case
    {
        const char *artifact;
        QString name;
        QString size;
        std::string id;
    };
    // The id is kept as JSON text, so the string "a-1" keeps its quotes, the number 7 has none,
    // and a missing id is empty. A name that is not a string is shown as JSON. A missing size
    // leaves only the unit with its leading space.
    const Case cases[] = {
        {R"({"id":"a-1","name":"Итог.txt","size":120})", QStringLiteral("Итог.txt"), QStringLiteral("120 байт"), R"("a-1")"},
        {R"({"id":7,"name":"x"})", QStringLiteral("x"), QStringLiteral(" байт"), "7"},
        {R"({"name":{"a":1},"size":"много"})", QStringLiteral("{\"a\":1}"), QStringLiteral("много байт"), ""},
        {R"({})", QString(), QStringLiteral(" байт"), ""},
    };
    Json artifacts = Json::array();
    for (const Case &each : cases)
        artifacts.push_back(Json::parse(each.artifact));
    const std::vector<DocumentResultList::Row> rows = DocumentResultList::rowsOf(artifacts);
    ASSERT_EQ(rows.size(), std::size(cases));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(cases[i].artifact);
        EXPECT_EQ(rows[i].name, cases[i].name);
        EXPECT_EQ(rows[i].size, cases[i].size);
        EXPECT_EQ(rows[i].id, cases[i].id);
    }
    // Something other than an array gives no rows instead of an error.
    EXPECT_TRUE(DocumentResultList::rowsOf(Json::object()).empty());
}

TEST(DocumentResultList, ASelectionChangesOnlyTheRowsItConcerns)
{
    Json artifacts = Json::array();
    for (int n = 0; n < 25129; ++n)
        artifacts.push_back(Json::object({{"id", "a-" + std::to_string(n)}, {"name", "r" + std::to_string(n)}, {"size", n}}));
    DocumentResultList list;
    int counted = 0;
    QObject::connect(&list, &DocumentResultList::countChanged, [&] { ++counted; });
    // Rows and selection arrive together, and the count is announced once for the whole list, not
    // once for each row.
    list.show(DocumentResultList::rowsOf(artifacts), Json("a-5"));
    EXPECT_EQ(list.rowCount(), 25129);
    EXPECT_EQ(counted, 1);
    EXPECT_EQ(list.selectedRow(), 5);
    const QHash<int, QByteArray> roles = list.roleNames();
    EXPECT_EQ(roles.value(DocumentResultList::NameRole), "name");
    EXPECT_EQ(list.data(list.index(25128), DocumentResultList::NameRole), QStringLiteral("r25128"));
    EXPECT_EQ(list.data(list.index(25128), DocumentResultList::SizeRole), QStringLiteral("25128 байт"));
    EXPECT_TRUE(list.data(list.index(5), DocumentResultList::SelectedRole).toBool());
    EXPECT_FALSE(list.data(list.index(6), DocumentResultList::SelectedRole).toBool());

    // Connected after the list was filled, so only the effects of later selections are recorded.
    std::vector<int> changed;
    int resets = 0;
    QObject::connect(&list, &DocumentResultList::dataChanged,
                     [&](const QModelIndex &first, const QModelIndex &last) {
                         // A signal must name a single row. One range from 5 to 20000 would also
                         // be correct for a view, but would make it redraw everything between.
                         EXPECT_EQ(first.row(), last.row());
                         changed.push_back(first.row());
                     });
    QObject::connect(&list, &DocumentResultList::modelReset, [&] { ++resets; });
    list.select(Json("a-20000"));
    EXPECT_EQ(resets, 0);
    // The row that lost the selection comes first, then the row that gained it.
    EXPECT_EQ(changed, (std::vector<int>{5, 20000}));
    EXPECT_EQ(list.selectedRow(), 20000);
    list.select(Json("a-20000"));
    EXPECT_EQ(changed.size(), 2u) << "the same selection changed rows";
    // An id that no row has clears the selection, and so does a null id.
    list.select(Json("gone"));
    EXPECT_EQ(list.selectedRow(), -1);
    list.select(Json());
    EXPECT_EQ(list.selectedRow(), -1);
    // Row 25129 is one past the last, so its index is invalid, and the list must answer with an
    // empty value without reading beyond its rows.
    EXPECT_FALSE(list.data(list.index(25129), DocumentResultList::NameRole).isValid());
}
