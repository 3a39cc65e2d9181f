/*
 * Runs the image packing tool as a separate process and judges it by its exit code and the files
 * it leaves behind. The fixture gives each test a scratch copy of the committed image directory,
 * so the committed files serve purely as the expected state. A packed row is read back through the
 * recipe and deciphered with ImageStream, which ties the tool's output to the library that
 * consumes it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "Recipe.h"
#include "kestrel/firmware/ImageKeystream.h"

namespace kestrel {
namespace {

namespace fs = std::filesystem;
using imagepack::ReadFile;
using imagepack::ReadRecipe;

// A tool ended by a signal, or a shell that could not be started, gives -1, which no exit code can
// equal. The arguments pass through the shell, so callers must quote paths themselves.
int imagepack(const std::string &arguments) {
    const std::string command = std::string("\"") + KESTREL_IMAGEPACK + "\" " + arguments + " > /dev/null 2>&1";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Imagepack : public ::testing::Test {
protected:
    void SetUp() override {
        work = fs::temp_directory_path() / ("kestrel-imagepack-" + std::to_string(::getpid()));
        // fs::copy without options fails on files that already exist, so leftovers under the same
        // process id have to go first.
        fs::remove_all(work);
        fs::copy(KESTREL_IMAGE_DIR, work);
        recipe = work / "recipe.txt";
    }
    void TearDown() override { fs::remove_all(work); }
    std::string recipeArg() const { return "--recipe \"" + recipe.string() + "\""; }

    fs::path work, recipe;
};

TEST_F(Imagepack, SynthReproducesTheCommittedImagesAndCheckPasses) {
    ASSERT_EQ(imagepack("synth " + recipeArg()), 0);
    // The recipe is one of the compared files, so it too must be byte for byte the same after
    // synth.
    for (const auto &entry : fs::directory_iterator(KESTREL_IMAGE_DIR))
        EXPECT_EQ(ReadFile(work / entry.path().filename()), ReadFile(entry.path())) << entry.path().filename();
    EXPECT_EQ(imagepack("check " + recipeArg()), 0);
}

TEST_F(Imagepack, PackEnciphersABinaryIntoARowWithItsLengthCrcAndInformationWords) {
    std::vector<std::uint8_t> plain(2000);
    for (std::size_t i = 0; i < plain.size(); ++i)
        plain[i] = std::uint8_t(i * 31 + 7);
    const std::uint32_t words[4] = {0x20180301, FamilyTag("HPF1"), FamilyTag("GXN5"), 0x20180215};
    // Least significant byte first: 0x20180301 becomes 01 03 18 20 at 0x1C to 0x1F, and the fourth
    // word ends at 0x2B.
    for (int w = 0; w < 4; ++w)
        for (int b = 0; b < 4; ++b)
            plain[0x1C + 4 * w + b] = std::uint8_t(words[w] >> (8 * b));
    imagepack::WriteFileReplacing(work / "plain.bin", plain);

    ASSERT_EQ(imagepack("pack " + recipeArg() + " --row 13 --firmware \"" + (work / "plain.bin").string() + "\""), 0);
    const imagepack::RecipeRow row = ReadRecipe(recipe).rows[13];
    const std::vector<std::uint8_t> stored = ReadFile(work / row.data);
    EXPECT_EQ(row.length, 2000u);
    // The CRC covers the enciphered bytes as stored, not the plaintext.
    EXPECT_EQ(row.crc, ImageCrc(stored.data(), stored.size()));
    EXPECT_EQ(row.buildDate, words[0]);
    EXPECT_EQ(row.tag, words[1]);
    EXPECT_EQ(row.variant, words[2]);
    EXPECT_EQ(row.configStamp, words[3]);
    EXPECT_EQ(row.configBase, 0x7C00u);
    EXPECT_NE(stored, plain);

    // The record points into row and stored, so both must outlive the stream. Tag precedes build
    // date here, the reverse of their order in the information block.
    const ImageRecord image{row.seed.data(), row.tag,    row.buildDate, row.variant,   row.configStamp,
                            stored.data(),   row.length, row.crc,       row.configBase};
    ImageStream stream(image, LinkMode::Wireless);
    std::vector<std::uint8_t> deciphered(plain.size());
    stream.nextBytes(deciphered.data(), deciphered.size());
    EXPECT_EQ(deciphered, plain);
    EXPECT_EQ(imagepack("check " + recipeArg()), 0);

    // The other rows are untouched.
    const auto before = ReadRecipe(fs::path(KESTREL_IMAGE_DIR) / "recipe.txt");
    const auto after = ReadRecipe(recipe);
    for (std::size_t r = 0; r < kImageCount; ++r)
        if (r != 13) {
            EXPECT_EQ(after.rows[r].crc, before.rows[r].crc) << r;
        }
}

TEST_F(Imagepack, RefusesWhatCannotBeStreamedAndCheckFindsDamage) {
    const std::string RecipeText = [&] {
        const auto bytes = ReadFile(recipe);
        return std::string(bytes.begin(), bytes.end());
    }();
    struct Case {
        const char *row;
        std::size_t length;
    };
    // Row 13 took 2000 bytes in the test above but must refuse 2001. An image of 0x10 bytes ends
    // before the information block at 0x1C.
    for (const Case c : {Case{"13", 2001}, Case{"7", 0xE400}, Case{"7", 0x10}, Case{"16", 0xF000}}) {
        SCOPED_TRACE(std::string(c.row) + " " + std::to_string(c.length));
        imagepack::WriteFileReplacing(work / "plain.bin", std::vector<std::uint8_t>(c.length, 0x11));
        EXPECT_NE(imagepack("pack " + recipeArg() + " --row " + c.row + " --firmware \"" +
                            (work / "plain.bin").string() + "\""),
                  0);
        // A refused pack must leave the recipe exactly as it was, so each case starts from the
        // same state.
        const auto bytes = ReadFile(recipe);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), RecipeText);
    }
    std::vector<std::uint8_t> stored = ReadFile(work / "row04.bin");
    // One flipped bit keeps the file size, so check has to notice the content. Exactly 1 is
    // expected, which tells found damage from a tool that could not run.
    stored[1234] ^= 1;
    imagepack::WriteFileReplacing(work / "row04.bin", stored);
    EXPECT_EQ(imagepack("check " + recipeArg()), 1);
}

} // namespace
} // namespace kestrel
