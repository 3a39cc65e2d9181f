/*
 * Builds the plaintext for one recipe row by layering writes over a buffer of row.length erased
 * bytes. SynthesiseImage lays down the vector table, the information words and generated code,
 * then copies in the configuration page that TailPage assembles from the row's setters and model.
 * Every write is clipped to the buffer, so a short row yields a truncated image. The code bytes
 * come from one generator passed by reference, so adding, dropping or reordering a draw changes
 * what follows it, and with it the CRC that synth records.
 */
#include "Synthetic.h"

#include <algorithm>
#include <string_view>

#include "kestrel/base/LittleEndian.h"
#include "kestrel/firmware/ConfigPage.h"

namespace kestrel::imagepack {

namespace {

// Flash base 0x08000000 plus the 3 KiB (0xC00) bootloader; offset 0 of a wired image is this
// address.
constexpr std::uint32_t kWiredStart = 0x08000C00;

// Little-endian, clipped to the image.
template <typename Unsigned>
void PutLe(std::vector<std::uint8_t> &image, std::size_t offset, Unsigned value) {
    std::uint8_t bytes[sizeof(Unsigned)];
    StoreLe(bytes, value);
    // A value straddling the end keeps only its low bytes.
    for (std::size_t i = 0; i < sizeof bytes && offset + i < image.size(); ++i)
        image[offset + i] = bytes[i];
}

void Put32(std::vector<std::uint8_t> &image, std::size_t offset, std::uint32_t value) { PutLe(image, offset, value); }

void Put16(std::vector<std::uint8_t> &image, std::size_t offset, std::uint16_t value) { PutLe(image, offset, value); }

// The state must start nonzero: zero would repeat forever, while a nonzero state never reaches
// zero because each step is invertible.
struct Xorshift {
    std::uint32_t state;
    std::uint32_t next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
};

// Thumb-like instruction stream: pushes, loads, moves, compares, branches, returns, with a
// literal pool of flash and RAM addresses every so often.
void FillCode(std::vector<std::uint8_t> &image, std::size_t from, std::size_t to, std::uint32_t start,
              Xorshift &random) {
    std::size_t at = from;
    while (at + 2 <= to) {
        const std::uint32_t r = random.next();
        std::uint16_t op;
        switch (r % 12) {
        case 0:
            op = std::uint16_t(0xB500 | (r >> 8 & 0xF0));
            break; // push {..., lr}
        case 1:
            op = std::uint16_t(0x6800 | (r >> 8 & 0x07FF));
            break; // ldr rt, [rn, #imm]
        case 2:
            op = std::uint16_t(0x6000 | (r >> 8 & 0x07FF));
            break; // str rt, [rn, #imm]
        case 3:
            op = std::uint16_t(0x2000 | (r >> 8 & 0x07FF));
            break; // movs rd, #imm
        case 4:
            op = std::uint16_t(0x2800 | (r >> 8 & 0x07FF));
            break; // cmp rn, #imm
        case 5:
            // The mask clears bit 9, so the condition field can never be 0xE or 0xF, which do not
            // encode conditional branches.
            op = std::uint16_t(0xD000 | (r >> 8 & 0x0DFF));
            break; // b<cond>
        case 6:
            op = std::uint16_t(0x4800 | (r >> 8 & 0x07FF));
            break; // ldr rt, [pc, #imm]
        case 7:
            op = std::uint16_t(0x1C00 | (r >> 8 & 0x01FF));
            break; // adds rd, rn, #imm
        case 8:
            op = std::uint16_t(0x4600 | (r >> 8 & 0x00FF));
            break; // mov rd, rm
        case 9:
            // Both halves need four bytes; this check leaves room for the second half, which the
            // shared write below stores.
            if (at + 4 <= to) { // bl
                Put16(image, at, std::uint16_t(0xF000 | (r >> 8 & 0x07FF)));
                at += 2;
            }
            op = std::uint16_t(0xF800 | (r >> 20 & 0x07FF));
            break;
        case 10:
            op = 0xBD00 | std::uint16_t(r >> 8 & 0xF0);
            break; // pop {..., pc}
        default:
            op = 0x4770;
            break; // bx lr
        }
        Put16(image, at, op);
        at += 2;
        // Needs room for all four words, so a pool never runs past `to`. Each word takes two
        // draws: one picks flash or RAM, the other the address.
        if (r % 97 == 0 && at + 16 <= to) {
            for (int word = 0; word < 4; ++word) {
                const std::uint32_t literal = (random.next() & 1) ? start + (random.next() % 0xE000 & ~1u)
                                                                  : 0x20000000 + (random.next() % 0x5000 & ~3u);
                Put32(image, at, literal);
                at += 4;
            }
        }
    }
}

const ModelRecord *ModelFor(unsigned row) {
    for (const ModelRecord &model : ShippedModelTable())
        if (model.imageIndex == row)
            return &model;
    return nullptr;
}

// Reads the digits as written, so "1A2b" gives 0x1A2B. Empty text gives 0, and any other character
// gives 0xFFFFFFFF.
std::uint32_t HexDigits(std::string_view text) {
    std::uint32_t value = 0;
    for (char c : text) {
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0)
            return 0xFFFFFFFF;
        value = value << 4 | std::uint32_t(digit);
    }
    return value;
}

// The family template, the fixed header and, when a model selects the row, its defaults.
ConfigPage TailPage(const RecipeRow &row) {
    ConfigPage page;
    page.fill(0xFF);
    const SetterRow &setters = SetterTable()[row.row];
    // The template goes first, since the later setters fill in fields on top of it. A family
    // without a given setter leaves those bytes as they are.
    if (setters.initTemplate)
        setters.initTemplate(page);
    if (setters.setHeader)
        setters.setHeader(page, 255);
    if (const ModelRecord *model = ModelFor(row.row)) {
        constexpr std::uint8_t kDefaultBeepTens = 10;
        if (setters.setBeep)
            setters.setBeep(page, model->defaultBeepHz, kDefaultBeepTens);
        if (setters.setDate)
            setters.setDate(page, HexDigits(model->defaultDate));
        if (setters.setInterface)
            setters.setInterface(page, model->defaultInterface);
        if (setters.setVersionText)
            setters.setVersionText(page, reinterpret_cast<const std::uint8_t *>(model->defaultVersionText.data()),
                                   std::uint8_t(model->defaultVersionText.size()));
    }
    return page;
}

} // namespace

// A wired base of 0x0800F800 gives 0xEC00; a wireless image starts at address 0, so its base
// already is the offset.
std::uint32_t TailOffset(const RecipeRow &row) { return row.wired() ? row.configBase - kWiredStart : row.configBase; }

std::vector<std::uint8_t> SynthesiseImage(const RecipeRow &row) {
    std::vector<std::uint8_t> image(row.length, 0xFF);
    const std::uint32_t start = row.wired() ? kWiredStart : 0;
    const std::size_t tail = std::min<std::size_t>(TailOffset(row), image.size());

    // Vector table: initial stack pointer, then Thumb handler addresses.
    Put32(image, 0x00, row.wired() ? 0x20005000 : 0x20001000);
    // Entries 1 to 6 end at 0x1B, just below the information block. The final +1 sets the Thumb
    // bit: entry 1 of a wired row is 0x08000D21.
    for (std::size_t vector = 1; vector < 7; ++vector)
        Put32(image, 4 * vector, start + 0x100 + 0x20 * std::uint32_t(vector) + 1);

    // Pack reads the words back in this same order, so the two must change together.
    Put32(image, kInfoBlockOffset + 0, row.buildDate);
    Put32(image, kInfoBlockOffset + 4, row.tag);
    Put32(image, kInfoBlockOffset + 8, row.variant);
    Put32(image, kInfoBlockOffset + 12, row.configStamp);

    // Code fills most of the firmware area; the rest stays erased, as a linker leaves it.
    Xorshift random{0x9E3779B9u ^ (row.row * 0x85EBCA6Bu) ^ row.buildDate};
    const std::size_t codeFrom = kInfoBlockOffset + kInfoBlockBytes;
    // With the tail at 0x7800, code ends at 0x6900. When the tail lies below codeFrom, the min in
    // the call leaves FillCode an empty range.
    const std::size_t codeTo = std::max(codeFrom, tail - tail / 8) & ~std::size_t(1);
    FillCode(image, codeFrom, std::min(codeTo, tail), start, random);

    const ConfigPage page = TailPage(row);
    for (std::size_t i = 0; tail + i < image.size() && i < page.size(); ++i)
        image[tail + i] = page[i];
    return image;
}

} // namespace kestrel::imagepack
