/*
 * Evaluates an arithmetic expression over numbers quoted from documents, using fixed-point
 * integers so that no binary floating-point error creeps in. calculate() looks up the text of each
 * input with blockText(), turns it into a number with parseInput(), and hands both number and text
 * to Parser. The parser computes while it reads and at the same time writes the expression out
 * again with the quoted texts in place of the names. A refusal at any stage is a ToolError whose
 * text is the error code.
 */
#include "standincalculator.h"

#include "standinformats.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <vector>

namespace standin {
namespace {

using Wide = __int128;
// Values are held in millionths: 1250.5 is 1250500000. kScale has to stay 10 to the power kDigits,
// because parsing, printing and ROUND rely on the two agreeing.
constexpr Wide kScale = 1000000;
constexpr int kDigits = 6;

// Divides rounding half to even.
Wide divideEven(Wide value, Wide by)
{
    // Division truncates toward zero, so the correction below moves away from zero: -3500000 by
    // 1000000 gives -3, then -4.
    Wide quotient = value / by;
    Wide rest = value % by;
    if (rest < 0)
        rest = -rest;
    const Wide twice = rest * 2;
    const Wide magnitude = by < 0 ? -by : by;
    // The sign comes from the operands, since a quotient of 0 has lost it: -0.7 must become -1,
    // not 1.
    const bool negative = (value < 0) != (by < 0);
    // A tie moves only an odd quotient: 2.5 stays 2, 3.5 becomes 4.
    if (twice > magnitude || (twice == magnitude && quotient % 2 != 0))
        quotient += negative ? -1 : 1;
    return quotient;
}

std::string textOf(Wide value, int decimals = -1)
{
    const bool negative = value < 0;
    if (negative)
        value = -value;
    std::string digits;
    Wide whole = value / kScale;
    // The body runs at least once, so a value below one still prints its "0".
    do {
        digits.insert(digits.begin(), char('0' + int(whole % 10)));
        whole /= 10;
    } while (whole > 0);
    std::string fraction;
    Wide part = value % kScale;
    // Digits come lowest first and go in at the front, with all six places filled: a part of 50000
    // gives "050000", so 1.05 does not turn into 1.5.
    for (int i = 0; i < kDigits; ++i) {
        fraction.insert(fraction.begin(), char('0' + int(part % 10)));
        part /= 10;
    }
    if (decimals < 0) {
        while (!fraction.empty() && fraction.back() == '0')
            fraction.pop_back();
    } else {
        fraction.resize(std::size_t(decimals), '0');
    }
    return (negative ? "-" : "") + digits + (fraction.empty() ? "" : "." + fraction);
}

// A number as the input's format writes it: "1 250.50" or "1,250.50" for decimal_dot,
// "1 250,50" or "1.250,50" for decimal_comma.
Wide parseInput(const std::string &raw, const std::string &format)
{
    // Any format other than "decimal_comma" is read as decimal_dot.
    const char point = format == "decimal_comma" ? ',' : '.';
    const char group = format == "decimal_comma" ? '.' : ',';
    std::string text;
    const std::u32string points = codePoints(raw);
    for (char32_t c : points) {
        // Separators are dropped wherever they stand, without a check on groups of three: "1,2,3"
        // in decimal_dot reads as 123.
        if (c == U' ' || c == U'\u00A0' || c == U'\u202F' || c == char32_t(group))
            continue;
        // The remaining characters must be ASCII, or the narrowing to char below would change
        // them.
        if (c > 0x7F)
            throw ToolError("calculation_input_not_decimal");
        text.push_back(char(c));
    }
    std::size_t at = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (!text.empty() && (text[0] == '-' || text[0] == '+'))
        ++at;
    Wide whole = 0;
    int wholeDigits = 0;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
        whole = whole * 10 + (text[at++] - '0');
        // At most 18 whole digits, leading zeros included, keep the scaled value below 10 to the
        // 24th, well inside 128 bits.
        if (++wholeDigits > 18)
            throw ToolError("calculation_input_not_decimal");
    }
    Wide fraction = 0;
    int fractionDigits = 0;
    if (at < text.size() && text[at] == point) {
        ++at;
        while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
            // Digits after the sixth are checked but dropped, not rounded: 0.1234567 becomes
            // 123456 millionths.
            if (fractionDigits++ < kDigits)
                fraction = fraction * 10 + (text[at] - '0');
            ++at;
        }
        if (fractionDigits == 0)
            throw ToolError("calculation_input_not_decimal");
    }
    // At least one whole digit is needed and nothing may be left over, so ".5", "-" and "12abc"
    // are refused.
    if (wholeDigits == 0 || at != text.size())
        throw ToolError("calculation_input_not_decimal");
    // Brings the fraction up to millionths: "1 250,50" in decimal_comma has fraction 50, which
    // becomes 500000, for a value of 1250500000.
    for (int i = std::min(fractionDigits, kDigits); i < kDigits; ++i)
        fraction *= 10;
    const Wide value = whole * kScale + fraction;
    return negative ? -value : value;
}

std::string blockText(const Json &input, const Json &documents)
{
    const std::string document = input.value("document_id", "");
    if (!documents.contains(document))
        throw ToolError("document_not_found");
    // The first block with an equal locator decides; later ones are not looked at.
    for (const Json &block : documents[document]["blocks"]) {
        if (block["locator"] != input["locator"])
            continue;
        std::string text = block["text"].get<std::string>();
        if (input.contains("span")) {
            const Json &span = input["span"];
            if (!span.is_array() || span.size() != 2 || !span[0].is_number_integer() || !span[1].is_number_integer())
                throw ToolError("calculation_input_not_decimal");
            // A span is a half-open range counted in code points, not bytes: [6, 14] of "Итого 1
            // 250,50" gives "1 250,50". An end equal to the length is allowed.
            const std::u32string points = codePoints(text);
            const auto from = span[0].get<long long>();
            const auto to = span[1].get<long long>();
            if (from < 0 || to < from || std::size_t(to) > points.size())
                throw ToolError("calculation_input_not_decimal");
            text = utf8Of(points.substr(std::size_t(from), std::size_t(to - from)));
        }
        return text;
    }
    throw ToolError("calculation_input_not_decimal");
}

// A recursive-descent parser that evaluates as it goes: sum() calls product(), which calls
// factor(), so * and / bind tighter than + and -. An object serves for one parse(), since the
// position and the written text are not reset.
class Parser
{
public:
    Parser(std::string text, std::map<std::string, Wide> values, std::map<std::string, std::string> shown)
        : _text(std::move(text))
        , _values(std::move(values))
        , _shown(std::move(shown))
    {
    }

    Wide parse()
    {
        const Wide value = sum();
        skipBlanks();
        // Whatever follows a complete expression is refused, as the second number in "2 3".
        if (_at != _text.size())
            throw ToolError("calculation_operation_not_allowed");
        return value;
    }
    // Complete only after parse() has returned.
    const std::string &written() const { return _written; }

private:
    void skipBlanks()
    {
        while (_at < _text.size() && std::isspace(static_cast<unsigned char>(_text[_at])))
            ++_at;
    }
    bool take(char c)
    {
        skipBlanks();
        if (_at < _text.size() && _text[_at] == c) {
            ++_at;
            // A token is written at the moment it is consumed, before its right-hand operand is
            // parsed, which keeps the written text in source order.
            _written += c == ',' ? ", " : (c == '(' || c == ')') ? std::string(1, c) : std::string(" ") + c + " ";
            return true;
        }
        return false;
    }
    Wide sum()
    {
        // Looping instead of recursing makes the operators group from the left: 10 - 4 - 3 is 3.
        Wide value = product();
        for (;;) {
            if (take('+'))
                value += product();
            else if (take('-'))
                value -= product();
            else
                return value;
        }
    }
    Wide product()
    {
        Wide value = factor();
        for (;;) {
            if (take('*')) {
                // Both operands carry the scale, so their product carries it twice and one is
                // divided out again.
                value = divideEven(value * factor(), kScale);
            } else if (take('/')) {
                const Wide by = factor();
                if (by == 0)
                    throw ToolError("calculation_division_by_zero");
                // Scaling up before dividing keeps six decimals: 2 / 3 gives 666667 millionths.
                value = divideEven(value * kScale, by);
            } else {
                return value;
            }
        }
    }
    std::vector<Wide> arguments()
    {
        if (!take('('))
            throw ToolError("calculation_operation_not_allowed");
        // The first argument is required, so "SUM()" fails in factor() and call() has no empty
        // list to handle in AVERAGE, MIN or MAX.
        std::vector<Wide> found{sum()};
        while (take(','))
            found.push_back(sum());
        if (!take(')'))
            throw ToolError("calculation_operation_not_allowed");
        return found;
    }
    Wide call(const std::string &name)
    {
        const std::vector<Wide> values = arguments();
        if (name == "SUM" || name == "AVERAGE") {
            Wide total = 0;
            for (Wide value : values)
                total += value;
            return name == "SUM" ? total : divideEven(total, Wide(values.size()));
        }
        if (name == "MIN")
            return *std::min_element(values.begin(), values.end());
        if (name == "MAX")
            return *std::max_element(values.begin(), values.end());
        // What remains is ROUND, which takes a value and a whole number of decimals from 0 to 6.
        if (values.size() != 2 || values[1] % kScale != 0 || values[1] < 0 || values[1] > kDigits * kScale)
            throw ToolError("calculation_operation_not_allowed");
        Wide unit = 1;
        // The unit is the last kept place in millionths: ROUND(2.345, 2) has unit 10000, and 234.5
        // units tie to the even 234, giving 2.34.
        for (Wide n = values[1] / kScale; n < kDigits; ++n)
            unit *= 10;
        return divideEven(values[0], unit) * unit;
    }
    Wide factor()
    {
        skipBlanks();
        // The sign applies to the next factor alone, so -2 + 3 is 1.
        if (take('-'))
            return -factor();
        if (take('(')) {
            const Wide value = sum();
            if (!take(')'))
                throw ToolError("calculation_operation_not_allowed");
            return value;
        }
        const std::size_t start = _at;
        // A comma ends the word, so in SUM(1,2) it separates arguments and does not reach
        // parseInput() as a group sign.
        while (_at < _text.size() && (std::isalnum(static_cast<unsigned char>(_text[_at])) || _text[_at] == '_' || _text[_at] == '.'))
            ++_at;
        const std::string word = _text.substr(start, _at - start);
        if (word.empty())
            throw ToolError("calculation_operation_not_allowed");
        if (std::isdigit(static_cast<unsigned char>(word[0]))) {
            _written += word;
            return parseInput(word, "decimal_dot");
        }
        // Function names are tried before inputs, so an input called "SUM" cannot be reached.
        if (word == "SUM" || word == "AVERAGE" || word == "MIN" || word == "MAX" || word == "ROUND") {
            _written += word;
            return call(word);
        }
        skipBlanks();
        // An unknown name before a parenthesis is reported as a forbidden operation, not as a
        // missing input.
        if (_at < _text.size() && _text[_at] == '(')
            throw ToolError("calculation_operation_not_allowed");
        const auto found = _values.find(word);
        if (found == _values.end())
            throw ToolError("calculation_input_missing");
        // The quoted text goes in unchanged, with its own spaces and decimal sign. calculate()
        // fills both maps with the same keys, so the entry exists.
        _written += _shown[word];
        return found->second;
    }

    std::string _text;
    std::size_t _at = 0;
    std::map<std::string, Wide> _values;
    std::map<std::string, std::string> _shown;
    std::string _written;
};

} // namespace

Json calculate(const std::string &expression, const Json &inputs, const Json &documents)
{
    if (!inputs.is_object())
        throw ToolError("calculation_input_not_decimal");
    std::map<std::string, Wide> values;
    std::map<std::string, std::string> shown;
    for (auto entry = inputs.begin(); entry != inputs.end(); ++entry) {
        if (!entry.value().is_object())
            throw ToolError("calculation_input_not_decimal");
        // Inputs are read whether or not the expression uses them, so one bad input fails the
        // whole calculation.
        const std::string raw = blockText(entry.value(), documents);
        values[entry.key()] = parseInput(raw, entry.value().value("number_format", "decimal_dot"));
        shown[entry.key()] = raw;
    }
    Parser parser(expression, values, shown);
    const Wide value = parser.parse();
    // With price quoted as "1 250,50" in decimal_comma, "price * 2" gives the value "2501" and the
    // expression "1 250,50 * 2 = 2501".
    return Json::object({{"value", textOf(value)}, {"expression", parser.written() + " = " + textOf(value)}});
}

} // namespace standin
