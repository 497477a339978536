#include "dashboard/Favicon.h"

#include <cstdint>

namespace OrbelCollector {

namespace {

constexpr int kSide = 16;
constexpr std::uint32_t kBar = 0xff2b5797;   // opaque blue, as BGRA read little-endian
constexpr std::uint32_t kClear = 0x00000000; // transparent

void putLittleEndian(std::string* out, std::uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out->push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Three bars of rising height; rows run bottom up, as in any BMP.
bool isBar(int x, int rowFromBottom)
{
    struct Bar
    {
        int left, right, height;
    };
    for (const Bar& bar : {Bar{2, 5, 6}, Bar{7, 10, 10}, Bar{12, 15, 14}}) {
        if (x >= bar.left && x < bar.right && rowFromBottom >= 1 && rowFromBottom <= bar.height)
            return true;
    }
    return false;
}

std::string drawIcon()
{
    constexpr std::uint32_t kHeaderBytes = 40;
    constexpr std::uint32_t kPixelBytes = kSide * kSide * 4;
    constexpr std::uint32_t kMaskBytes = kSide * 4; // one bit a pixel, rows padded to 32 bits
    std::string icon;
    // ICONDIR: reserved, type 1 (icon), one image.
    putLittleEndian(&icon, 0, 2);
    putLittleEndian(&icon, 1, 2);
    putLittleEndian(&icon, 1, 2);
    // ICONDIRENTRY: 16x16, no palette, 1 plane, 32 bits, size, offset.
    icon.push_back(static_cast<char>(kSide));
    icon.push_back(static_cast<char>(kSide));
    putLittleEndian(&icon, 0, 2);
    putLittleEndian(&icon, 1, 2);
    putLittleEndian(&icon, 32, 2);
    putLittleEndian(&icon, kHeaderBytes + kPixelBytes + kMaskBytes, 4);
    putLittleEndian(&icon, 6 + 16, 4);
    // BITMAPINFOHEADER: the height counts the colour rows and the mask's rows together.
    putLittleEndian(&icon, kHeaderBytes, 4);
    putLittleEndian(&icon, kSide, 4);
    putLittleEndian(&icon, 2 * kSide, 4);
    putLittleEndian(&icon, 1, 2);
    putLittleEndian(&icon, 32, 2);
    for (int field = 0; field < 6; ++field)
        putLittleEndian(&icon, field == 1 ? kPixelBytes + kMaskBytes : 0, 4);
    for (int row = 0; row < kSide; ++row) {
        for (int x = 0; x < kSide; ++x)
            putLittleEndian(&icon, isBar(x, row) ? kBar : kClear, 4);
    }
    // The alpha channel decides; an all-clear mask leaves it so.
    icon.append(kMaskBytes, '\0');
    return icon;
}

} // namespace

const std::string& faviconIco()
{
    static const std::string icon = drawIcon();
    return icon;
}

} // namespace OrbelCollector
