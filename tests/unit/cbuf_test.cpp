// Output buffers: byte order across chunks, chunk limits, the high-water mark that holds back the
// producer, writing to a descriptor and write errors.
#include <gtest/gtest.h>
#include <ulkcsock.h>

#include "ruztest.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

// Reads without consuming. The string is cut to the count that cbuf_peek returns, so a short peek
// shows up as a shorter string, not as trailing zero bytes.
std::string contents(const cbuf *b) {
    std::string s(cbuf_len(b), '\0');
    s.resize(cbuf_peek(b, s.data(), s.size()));
    return s;
}

class CbufTest : public testing::Test {
protected:
    void SetUp() override {
        // Writing to a pipe whose reader is closed raises SIGPIPE, which would end the test
        // process. When it is ignored, the write fails with EPIPE instead.
        signal(SIGPIPE, SIG_IGN);
        // The count is taken before the test and compared after it, so blocks that were already in
        // use do not matter.
        blocks_ = slab_blocks_in_use(nullptr);
    }
    void TearDown() override { EXPECT_EQ(slab_blocks_in_use(nullptr), blocks_) << "allocator blocks left behind"; }
    long blocks_ = 0;
};

TEST_F(CbufTest, BytesComeOutInOrderAcrossChunks) {
    // Sizes 1, 3 and 7 split the pieces at many different places, while 4096 holds all 197 bytes
    // in one chunk.
    const size_t chunks[] = {1, 3, 7, 4096};
    for (size_t chunk : chunks) {
        SCOPED_TRACE("chunk size " + std::to_string(chunk));
        cbuf *b = cbuf_alloc(0, -1, -1, chunk, 0);
        ASSERT_NE(b, nullptr);
        std::string expect;
        for (int i = 0; i < 50; ++i) {
            // Lengths run from 0 to 8, so empty writes are covered, and the letter changes from
            // piece to piece so that swapped pieces are noticed.
            const std::string piece(static_cast<size_t>(i % 9), static_cast<char>('a' + i % 26));
            ASSERT_EQ(cbuf_bwrite(b, piece.data(), piece.size(), 1), 0);
            expect += piece;
        }
        ASSERT_EQ(cbuf_printf(b, "[%d]", 12345), 7);
        expect += "[12345]";
        EXPECT_EQ(cbuf_len(b), expect.size());
        EXPECT_EQ(contents(b), expect);
        char two[2];
        EXPECT_EQ(cbuf_peek(b, two, 2), 2u);
        EXPECT_EQ(cbuf_len(b), expect.size()) << "peek removes nothing";
        cbuf_consume(b, 10);
        EXPECT_EQ(contents(b), expect.substr(10));
        // 187 bytes are left after the first 10 went, so asking for 197 checks that the length
        // stops at 0. The write after it checks that an emptied buffer can be used again.
        cbuf_consume(b, expect.size());
        EXPECT_EQ(cbuf_len(b), 0u) << "consuming more than waits empties the buffer";
        ASSERT_EQ(cbuf_bwrite(b, "z", 1, 2), 0);
        EXPECT_EQ(contents(b), "z");
        cbuf_close(b);
    }
}

TEST_F(CbufTest, LongPrintfIsNotCut) {
    cbuf *b = cbuf_alloc(0, -1, -1, 64, 0);
    const std::string text(3000, 'k');
    EXPECT_EQ(cbuf_printf(b, "%s!", text.c_str()), 3001);
    EXPECT_EQ(contents(b), text + "!");
    cbuf_close(b);
}

TEST_F(CbufTest, ChunkLimitRefusesWholeWrites) {
    // Two chunks of 4 bytes give room for 8. "abcd" fills the first, "ef" and "gh" share the
    // second, and "i" would need a third.
    cbuf *b = cbuf_alloc(0, -1, 2, 4, 0);
    ASSERT_EQ(cbuf_bwrite(b, "abcd", 4, 1), 0);
    ASSERT_EQ(cbuf_bwrite(b, "ef", 2, 1), 0);
    ASSERT_EQ(cbuf_bwrite(b, "gh", 2, 1), 0) << "fills the second chunk";
    EXPECT_EQ(cbuf_bwrite(b, "i", 1, 1), -1) << "a third chunk is over the limit";
    EXPECT_EQ(contents(b), "abcdefgh") << "a refused write leaves nothing behind";
    // Exactly the first chunk is drained, which makes room for the 4 bytes of "ijkl".
    cbuf_consume(b, 4);
    EXPECT_EQ(cbuf_bwrite(b, "ijkl", 4, 1), 0) << "room again once a chunk drained";
    EXPECT_EQ(contents(b), "efghijkl");
    cbuf_close(b);
}

TEST_F(CbufTest, MemoryShortageRefusesTheWholeWrite) {
    cbuf *b = cbuf_alloc(0, -1, -1, 4, 0);
    ASSERT_EQ(cbuf_bwrite(b, "ab", 2, 1), 0);
    // "ab" leaves 2 bytes free in its chunk, so 6 more bytes need a new one. When that allocation
    // fails, "cd" must not stay behind either, or a retry would send it twice.
    slab_fail_nth(1);
    EXPECT_EQ(cbuf_bwrite(b, "cdefgh", 6, 1), -1);
    slab_fail_nth(0);
    EXPECT_EQ(contents(b), "ab") << "not even the part that fitted the last chunk";
    cbuf_close(b);
}

// Counts the calls, so that a repeated suspend or resume is noticed too.
struct Writer {
    int suspended = 0;
    int resumed = 0;
};

TEST_F(CbufTest, HighwaterSuspendsAndHalfResumesTheWriter) {
    cbuf *b = cbuf_alloc(0, -1, -1, 16, 100);
    Writer w;
    ASSERT_EQ(cbuf_register_output_writer(
                  b, [](void *c) { ++static_cast<Writer *>(c)->suspended; },
                  [](void *c) { ++static_cast<Writer *>(c)->resumed; }, &w),
              0);
    const std::string hundred(100, 'h');
    // The mark is 100: 100 bytes do not suspend, 101 do, and at 102 the writer is already
    // suspended and is not called again.
    ASSERT_EQ(cbuf_bwrite(b, hundred.data(), hundred.size(), 1), 0);
    EXPECT_EQ(w.suspended, 0) << "at the mark is not above it";
    ASSERT_EQ(cbuf_bwrite(b, "x", 1, 1), 0);
    EXPECT_EQ(w.suspended, 1);
    ASSERT_EQ(cbuf_bwrite(b, "y", 1, 1), 0);
    EXPECT_EQ(w.suspended, 1) << "suspended once";
    // Resuming needs less than half the mark: 102 - 52 leaves 50, which is not enough, and one
    // byte less resumes. The gap between 100 and 50 keeps the writer from switching on every byte.
    cbuf_consume(b, 52);
    EXPECT_EQ(cbuf_len(b), 50u);
    EXPECT_EQ(w.resumed, 0) << "half of the mark is not below it";
    cbuf_consume(b, 1);
    EXPECT_EQ(w.resumed, 1);
    cbuf_consume(b, 49);
    EXPECT_EQ(w.resumed, 1) << "resumed once";
    cbuf_close(b);
}

TEST_F(CbufTest, FlushWritesToTheDescriptorAndRecordsWriteErrors) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    cbuf *b = cbuf_alloc(0, p[1], -1, 8, 0);
    cbuf_describe(b, "pipe");
    ASSERT_EQ(cbuf_printf(b, "%s", "through the pipe"), 16);
    // The 16 bytes exceed one 8-byte chunk, so a single flush has to go on past the first chunk.
    ASSERT_EQ(cbuf_flush(b), 0);
    EXPECT_EQ(cbuf_len(b), 0u);
    EXPECT_EQ(cbuf_status(b), 0);
    char got[32] = {};
    ASSERT_EQ(read(p[0], got, sizeof got), 16);
    EXPECT_STREQ(got, "through the pipe");

    // With no reader left, the next write to the pipe fails. cbuf_bwrite still returns 0 because
    // it only queues; the error appears in the flush, which keeps the 4 bytes.
    close(p[0]);
    ruztest::LogCapture log;
    ASSERT_EQ(cbuf_bwrite(b, "lost", 4, 1), 0);
    EXPECT_EQ(cbuf_flush(b), -1);
    EXPECT_EQ(cbuf_status(b), EPIPE);
    EXPECT_EQ(cbuf_len(b), 4u) << "unsent bytes stay";
    EXPECT_EQ(log.count_containing("cbuf_flush: pipe: write"), 1) << log.joined();
    cbuf_close(b);
    close(p[1]);
}

TEST_F(CbufTest, FlushOfAFullDescriptorKeepsTheRest) {
    int p[2];
    // Nobody reads this pipe, so a blocking descriptor would hang the flush once the pipe is full.
    ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
    cbuf *b = cbuf_alloc(0, p[1], -1, 4096, 0);
    // 1 MiB is more than a Linux pipe holds by default, so one flush can send only a part and
    // something must remain.
    const std::string big(1 << 20, 'f');
    ASSERT_EQ(cbuf_bwrite(b, big.data(), big.size(), 1), 0);
    ASSERT_EQ(cbuf_flush(b), 0) << "a full pipe is not an error";
    const size_t left = cbuf_len(b);
    EXPECT_GT(left, 0u);
    EXPECT_LT(left, big.size());
    cbuf_close(b);
    close(p[0]);
    close(p[1]);
}

}  // namespace
