/*
 * Builds a PostgreSQL binary array in two stages: the add functions append length-prefixed
 * elements to one buffer while counting them, and encoded() puts the header in front, since the
 * count and null flag are final only then.
 */
#include "store/postgres/PgArray.h"

namespace OrbelCollector {

namespace {

void appendBigEndian(std::string* out, std::uint64_t value, int bytes)
{
    // Most significant byte first: 258 in 4 bytes gives 0, 0, 1, 2.
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) {
        out->push_back(static_cast<char>((value >> shift) & 0xFF));
    }
}

} // namespace

PgArray::PgArray(Element element)
    : m_element(element)
{
}

void PgArray::appendLength(std::int32_t length)
{
    // The cast to unsigned turns -1 into four 0xFF bytes.
    appendBigEndian(&m_elements, static_cast<std::uint32_t>(length), 4);
}

PgArray& PgArray::add(std::string_view bytes)
{
    appendLength(static_cast<std::int32_t>(bytes.size()));
    m_elements.append(bytes);
    ++m_count;
    return *this;
}

PgArray& PgArray::add(std::int64_t value)
{
    appendLength(8);
    appendBigEndian(&m_elements, static_cast<std::uint64_t>(value), 8);
    ++m_count;
    return *this;
}

PgArray& PgArray::addOrNull(std::string_view bytes)
{
    if (!bytes.empty()) {
        return add(bytes);
    }
    appendLength(-1);
    m_hasNull = true;
    ++m_count;
    return *this;
}

std::string PgArray::encoded() const
{
    // Dimensions, a has-null flag, the element type; then each dimension's size and lower
    // bound; then the elements, each a length (-1 for NULL) and its bytes.
    std::string out;
    // An empty array has zero dimensions and so no size or bound: its header is 12 bytes instead
    // of 20.
    const bool empty = m_count == 0;
    appendBigEndian(&out, empty ? 0 : 1, 4);
    appendBigEndian(&out, m_hasNull ? 1 : 0, 4);
    appendBigEndian(&out, static_cast<std::uint32_t>(m_element), 4);
    if (!empty) {
        appendBigEndian(&out, static_cast<std::uint32_t>(m_count), 4);
        appendBigEndian(&out, 1, 4);
    }
    out += m_elements;
    return out;
}

} // namespace OrbelCollector
