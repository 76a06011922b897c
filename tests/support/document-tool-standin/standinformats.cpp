/*
 * Turns file bytes into numbered text blocks, and stored results back into file content. On import
 * the extension picks a decoder and a splitter: strict decoding for txt and csv, lenient for the
 * other formats, then a cut into pages, cells or lines. Positions are counted from 1 and blank
 * pieces keep their number though they yield no block, so a locator still points at the place in
 * the source. Composed results take the other road: they are rendered to text for saving, or
 * viewed as blocks under similar locators.
 */
#include "standinformats.h"

#include <sstream>
#include <vector>

namespace standin {
namespace {

// An empty text gives no parts. getline reports nothing after a final separator, so the empty last
// part is added by hand: "a,b," gives "a", "b" and "", which keeps column and page counts right.
std::vector<std::string> splitText(const std::string &text, char separator)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream stream(text);
    while (std::getline(stream, part, separator))
        parts.push_back(part);
    if (!text.empty() && text.back() == separator)
        parts.emplace_back();
    return parts;
}

std::string trimmed(std::string text)
{
    const char *blanks = " \t\r\n\f";
    // For a text of blanks alone find_first_not_of gives npos, so this erases everything and the
    // second erase has nothing left to cut.
    text.erase(0, text.find_first_not_of(blanks));
    const auto end = text.find_last_not_of(blanks);
    text.erase(end == std::string::npos ? 0 : end + 1);
    return text;
}

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> found = splitText(text, '\n');
    for (std::string &line : found) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
    }
    // A final newline ends the last line and does not open another: "a\r\nb\r\n" gives two lines.
    // One empty line at most is dropped, so "a\n\n" still has two.
    if (!found.empty() && found.back().empty())
        found.pop_back();
    return found;
}

Json block(const std::string &locator, const std::string &text)
{
    return Json::object({{"locator", locator}, {"text", text}});
}

// Text files must be UTF-8, or UTF-16 with its byte-order mark.
std::string decodedText(const std::string &bytes)
{
    // The mark also tells the byte order: after FF FE the bytes 41 04 are read as hi 04 and lo 41,
    // giving U+0441. After FE FF the same character is stored as 04 41.
    if (bytes.size() >= 2 && (bytes.compare(0, 2, "\xFF\xFE") == 0 || bytes.compare(0, 2, "\xFE\xFF") == 0)) {
        const bool little = bytes[0] == '\xFF';
        std::u32string text;
        for (std::size_t at = 2; at + 1 < bytes.size(); at += 2) {
            const auto lo = static_cast<unsigned char>(bytes[at + (little ? 0 : 1)]);
            const auto hi = static_cast<unsigned char>(bytes[at + (little ? 1 : 0)]);
            text.push_back(char32_t((hi << 8) | lo));
        }
        return utf8Of(text);
    }
    std::string text = bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? bytes.substr(3) : bytes;
    if (!isUtf8(text))
        throw ToolError("text_encoding_requires_utf8_or_utf16");
    return text;
}

// Without OCR an empty page is left out and sets review, while with OCR it gets a made-up text and
// review stays as it was. "A\f\fB" without OCR gives page:1 and page:3. A form feed at the very
// end counts as opening one more, empty page.
Json pdfBlocks(const std::string &text, bool ocr, bool &review)
{
    Json blocks = Json::array();
    const std::vector<std::string> pages = splitText(text, '\f');
    for (std::size_t page = 0; page < pages.size(); ++page) {
        std::string content = trimmed(pages[page]);
        if (content.empty()) {
            if (!ocr) {
                review = true;
                continue;
            }
            content = "Распознанный текст страницы " + std::to_string(page + 1);
        }
        blocks.push_back(block("page:" + std::to_string(page + 1), content));
    }
    return blocks;
}

// Cuts at each separator, with no special meaning for quotes. Blank cells are skipped but counted,
// so "a,,b" in the first row gives column:1 and column:3.
Json cellBlocks(const std::string &text, char separator, const std::string &prefix)
{
    Json blocks = Json::array();
    const std::vector<std::string> rows = lines(text);
    for (std::size_t row = 0; row < rows.size(); ++row) {
        const std::vector<std::string> cells = splitText(rows[row], separator);
        for (std::size_t column = 0; column < cells.size(); ++column) {
            const std::string cell = trimmed(cells[column]);
            if (!cell.empty())
                blocks.push_back(block(prefix + "row:" + std::to_string(row + 1) + ":column:" + std::to_string(column + 1), cell));
        }
    }
    return blocks;
}

Json lineBlocks(const std::string &text, const std::string &prefix)
{
    Json blocks = Json::array();
    const std::vector<std::string> found = lines(text);
    for (std::size_t line = 0; line < found.size(); ++line) {
        // Trimming serves just the blank test; the block keeps the line's own indentation.
        if (!trimmed(found[line]).empty())
            blocks.push_back(block(prefix + std::to_string(line + 1), found[line]));
    }
    return blocks;
}

// Office formats and PDF are read leniently: bytes that are no text become U+FFFD.
std::string lenientText(const std::string &bytes)
{
    return utf8Of(codePoints(bytes));
}

} // namespace

bool knownFormat(const std::string &extension)
{
    for (const char *format : formats) {
        if (extension == format)
            return true;
    }
    return false;
}

Json importDocument(const std::string &path, bool ocr)
{
    const std::string extension = extensionOf(path);
    // Checked before the file is read, so an unsupported extension is reported even when the file
    // does not exist.
    if (!knownFormat(extension))
        throw ToolError("document_format_not_supported");
    std::string bytes;
    if (!readFile(path, bytes))
        throw ToolError("document_not_found");
    bool review = false;
    Json blocks;
    // The last branch takes whatever known format has no branch of its own, today xlsx. A format
    // added to the list without a branch here would be read as tab-separated cells.
    if (extension == "txt")
        blocks = lineBlocks(decodedText(bytes), "line:");
    else if (extension == "csv")
        blocks = cellBlocks(decodedText(bytes), ',', "");
    else if (extension == "pdf")
        blocks = pdfBlocks(lenientText(bytes), ocr, review);
    else if (extension == "docx")
        blocks = lineBlocks(lenientText(bytes), "body:paragraph:");
    else
        blocks = cellBlocks(lenientText(bytes), '\t', "sheet:1:");
    return Json::object({{"name", fileNameOf(path)}, {"path", path}, {"blocks", blocks}, {"requires_review", review}});
}

std::string renderArtifact(const Json &artifact)
{
    // Relies on compose having stored both lists, with strings inside, since get<std::string>()
    // throws on other types. Paragraphs come out before rows, and rows outside csv are joined with
    // tabs.
    const std::string format = artifact.value("format", "txt");
    std::string content = format == "pdf" ? "%PDF-standin\n" : "";
    const char cellSeparator = format == "csv" ? ',' : '\t';
    for (const Json &paragraph : artifact["paragraphs"])
        content += paragraph.get<std::string>() + "\n";
    for (const Json &row : artifact["rows"]) {
        std::string line;
        for (const Json &cell : row)
            line += (line.empty() ? "" : std::string(1, cellSeparator)) + cell.get<std::string>();
        content += line + "\n";
    }
    return content;
}

Json documentView(const std::string &id, const Json &document)
{
    return Json::object({{"id", id},
                         {"name", document["name"]},
                         {"blocks", document["blocks"]},
                         {"requires_review", document.value("requires_review", false)}});
}

// Builds the blocks from the stored lists without rendering the file, so the pdf header line does
// not show up in them.
Json artifactView(const std::string &id, const Json &artifact)
{
    Json blocks = Json::array();
    int number = 0;
    for (const Json &paragraph : artifact["paragraphs"]) {
        ++number;
        if (!trimmed(paragraph.get<std::string>()).empty())
            blocks.push_back(block("body:paragraph:" + std::to_string(number), paragraph.get<std::string>()));
    }
    int row = 0;
    for (const Json &cells : artifact["rows"]) {
        ++row;
        int column = 0;
        for (const Json &cell : cells) {
            ++column;
            if (!trimmed(cell.get<std::string>()).empty())
                blocks.push_back(block("row:" + std::to_string(row) + ":column:" + std::to_string(column), cell.get<std::string>()));
        }
    }
    return Json::object({{"id", id}, {"name", artifact["name"]}, {"blocks", blocks}, {"requires_review", false}});
}

Json textPreview(const std::string &bytes)
{
    // Tested first because codePoints would hide bad bytes behind U+FFFD. An empty file passes and
    // previews as "", not null.
    if (!isUtf8(bytes))
        return nullptr;
    const std::u32string text = codePoints(bytes);
    // The cut counts code points, not bytes, so it cannot split a multi-byte character.
    return utf8Of(text.substr(0, 4000));
}

} // namespace standin
