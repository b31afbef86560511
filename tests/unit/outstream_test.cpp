// Memory output streams and the hex dump: text cut to the buffer, always terminated, and the
// counts the callers rely on.
#include <gtest/gtest.h>
#include <ulkcsock.h>

#include <cstring>
#include <string>

#include "ruztest.h"

namespace {

// Compares the slab blocks in use before and after a test, so a stream that closing fails to free,
// or a block left by a refused outstream_mem, fails the test.
class OutStream : public ::testing::Test {
protected:
    void SetUp() override { blocks_ = slab_blocks_in_use(nullptr); }
    void TearDown() override { EXPECT_EQ(slab_blocks_in_use(nullptr), blocks_) << "blocks leaked"; }
    long blocks_ = 0;
};

TEST_F(OutStream, WritesAccumulateAndCut) {
    char buf[10];
    memset(buf, 'X', sizeof buf);
    outstream *os = outstream_mem(buf, sizeof buf);
    ASSERT_NE(os, nullptr);
    EXPECT_STREQ(buf, "");
    struct Step {
        const char *text;
        int written;
        const char *buf;
    };
    // Ten bytes hold nine characters and the terminator: after "UP" seven places are left, so
    // seven of the ten characters of ",BROADCAST" are stored.
    const Step steps[] = {
        {"UP", 2, "UP"},
        {",BROADCAST", 7, "UP,BROADC"},  // cut to the 9 characters that fit
        {",RUNNING", 0, "UP,BROADC"},
        {"", 0, "UP,BROADC"},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.text);
        EXPECT_EQ(outstream_printf(os, "%s", s.text), s.written);
        EXPECT_STREQ(buf, s.buf);
    }
    // Closing returns the length of all the text offered, 20 here, although nine characters were
    // stored, so a caller can tell that text was cut.
    EXPECT_EQ(outstream_close(os), 2 + 10 + 8);
}

TEST_F(OutStream, WorksAsPrintFunction) {
    char buf[64];
    outstream *os = outstream_mem(buf, sizeof buf);
    ASSERT_NE(os, nullptr);
    ulk_printf_fn print = outstream_printf;
    EXPECT_EQ(print(os, "%s%s", "", "UP"), 2);
    EXPECT_EQ(print(os, "%s0x%x", ",", 0x80000u), 8);
    EXPECT_STREQ(buf, "UP,0x80000");
    EXPECT_EQ(outstream_close(os), 10);
}

TEST_F(OutStream, OneByteBufferHoldsTheTerminatorOnly) {
    char buf[1] = {'X'};
    outstream *os = outstream_mem(buf, 1);
    ASSERT_NE(os, nullptr);
    EXPECT_EQ(outstream_printf(os, "abc"), 0);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(outstream_close(os), 3);
}

TEST_F(OutStream, RefusedStreams) {
    char buf[4];
    EXPECT_EQ(outstream_mem(nullptr, 10), nullptr);
    EXPECT_EQ(outstream_mem(buf, 0), nullptr);
    // Makes the next slab allocation fail, so the refusal comes from lack of memory and not from
    // the arguments; the call with 0 ends this.
    slab_fail_nth(1);
    EXPECT_EQ(outstream_mem(buf, sizeof buf), nullptr);
    slab_fail_nth(0);

    ruztest::LogCapture log;
    // Aligned and zero-filled, so it can be read like a stream record and is refused for its
    // content, not for a null pointer.
    alignas(8) char not_a_stream[64] = {};
    EXPECT_EQ(outstream_printf(not_a_stream, "x"), -1);
    EXPECT_EQ(outstream_printf(nullptr, "x"), -1);
    EXPECT_EQ(outstream_close(nullptr), -1);
    EXPECT_EQ(log.count("outstream_printf: bad stream"), 2);
    EXPECT_EQ(log.count("outstream_close: bad stream"), 1);
}

TEST(CStr, IsSet) {
    EXPECT_EQ(cstr_is_set(nullptr), 0);
    EXPECT_EQ(cstr_is_set(""), 0);
    EXPECT_EQ(cstr_is_set("x"), 1);
    EXPECT_EQ(cstr_is_set(" "), 1);
}

// Each missing byte leaves three blank columns, two digits and a space, so a line with one byte
// needs 45 spaces before its text column.
std::string pad(size_t missing) { return std::string(3 * missing, ' '); }

TEST(HexDump, Lines) {
    unsigned char bytes[40];
    // The bytes run from 'A' to 'h'; four are then replaced by unprintable values, which the text
    // column shows as dots.
    for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(0x41 + i);
    bytes[1] = 0x00;
    bytes[2] = 0x7f;
    bytes[3] = 0x1f;
    bytes[4] = 0xff;
    const std::string line0 = "0000: 41 00 7f 1f ff 46 47 48 49 4a 4b 4c 4d 4e 4f 50 |A....FGHIJKLMNOP|\n";
    const std::string line1 = "0010: 51 52 53 54 55 56 57 58 59 5a 5b 5c 5d 5e 5f 60 |QRSTUVWXYZ[\\]^_`|\n";
    struct Case {
        size_t len;
        std::string want;
    };
    const Case cases[] = {
        {0, ""},
        {1, "0000: 41 " + pad(15) + "|A|\n"},
        {16, line0},
        {17, line0 + "0010: 51 " + pad(15) + "|Q|\n"},
        {32, line0 + line1},
        {40, line0 + line1 + "0020: 61 62 63 64 65 66 67 68 " + pad(8) + "|abcdefgh|\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.len);
        char buf[512];
        EXPECT_EQ(uhexdump(bytes, c.len, buf, sizeof buf), buf);
        EXPECT_EQ(std::string(buf), c.want);
    }
}

TEST(HexDump, CutToBuffer) {
    unsigned char bytes[64] = {};
    const size_t line = std::string("0000: ").size() + 16 * 3 + 18 + 1;
    struct Case {
        size_t size;
        size_t want_len;
    };
    // A full line is 6 + 48 + 18 + 1 = 73 characters, so a size of 73 loses the newline and 74
    // holds it; 10000 takes all four lines, 292 characters.
    const Case cases[] = {{1, 0}, {2, 1}, {line, line - 1}, {line + 1, line}, {line + 5, line + 4}, {10000, 4 * line}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        std::string buf(c.size + 8, '#');
        uhexdump(bytes, sizeof bytes, buf.data(), c.size);
        EXPECT_EQ(strlen(buf.c_str()), c.want_len);
        EXPECT_EQ(buf[c.size], '#') << "wrote past the buffer";
        const size_t head = c.want_len < 6 ? c.want_len : 6;
        EXPECT_EQ(buf.substr(0, head), std::string("0000: ").substr(0, head));
    }
    char untouched = '#';
    // With size 0 there is no room for a terminator, so not even that is written.
    EXPECT_EQ(uhexdump(bytes, sizeof bytes, &untouched, 0), &untouched);
    EXPECT_EQ(untouched, '#');
    char buf[8] = "junk";
    EXPECT_STREQ(uhexdump(nullptr, 5, buf, sizeof buf), "");
}

TEST(HexDump, LongOffsets) {
    // 0x10010 bytes make 4097 lines, the last at offset 0x10000, where the offset grows from four
    // digits to five.
    std::string big(0x10010, 'z');
    std::string out(5 * 1024 * 1024, '\0');
    uhexdump(big.data(), big.size(), out.data(), out.size());
    EXPECT_NE(out.find("\nfff0: 7a"), std::string::npos);
    EXPECT_NE(out.find("\n10000: 7a"), std::string::npos);
}

}  // namespace
