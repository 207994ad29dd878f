/*
 * Checks the exact texts of pelk's exception builders. error_in and error_from start with a colon,
 * and error_from leaves out the caller clause when the caller is empty or null. The errno helpers
 * add the errno number and the system's text for it. A message written to stream() is folded into
 * what() and message() across copies and moves.
 */
#include "pelk/exception.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(exception, builders_have_exact_texts) {
    EXPECT_STREQ(pelk::error_in("lock").what(), ":Error in 'lock'");
    EXPECT_STREQ(pelk::error_from("ipc", "socket", "D").what(), ":Error from 'socket' (called in 'ipc'): D");
    EXPECT_STREQ(pelk::error_from("", "socket", "D").what(), ":Error from 'socket': D");
    // A null caller reads like an empty one: no "called in" clause.
    EXPECT_STREQ(pelk::error_from(nullptr, "socket", "D").what(), ":Error from 'socket': D");
    EXPECT_STREQ(pelk::exception().what(), ":");
    EXPECT_STREQ(pelk::exception("error parsing packet").what(), "error parsing packet");
    EXPECT_STREQ(pelk::exception::init_timeout().what(), "/timeout");
}

TEST(exception, errno_texts) {
    // errno is set right before each call because the checks made between calls may change it.
    errno = 2;
    EXPECT_EQ(pelk::errno_detail("/tmp/x"), "[/tmp/x] 2, No such file or directory");
    errno = 2;
    EXPECT_EQ(pelk::errno_detail(), "2, No such file or directory");
    errno = 2;
    EXPECT_STREQ(pelk::errno_error("open_file", "open", "/tmp/x").what(),
                 ":Error from 'open' (called in 'open_file'): [/tmp/x] 2, No such file or directory");
    errno = 13;
    EXPECT_STREQ(pelk::errno_error(nullptr, "open").what(), ":Error from 'open': 13, Permission denied");
    EXPECT_EQ(pelk::strerror_text(2), "No such file or directory");
    // An errno value the system has no text for gives an empty string.
    EXPECT_EQ(pelk::strerror_text(100000), "");
}

TEST(exception, copy_folds_the_stream_of_the_source) {
    pelk::exception e;
    e.stream() << "Error in '" << "x" << "'";
    const pelk::exception copy(e);
    EXPECT_EQ(copy.message(), ":Error in 'x'");
    EXPECT_EQ(e.message(), ":Error in 'x'");
    // Later stream writes are appended by the next message().
    e.stream() << "!";
    EXPECT_EQ(e.message(), ":Error in 'x'!");
    // The copy keeps the text as it was when copied and does not see the later write.
    EXPECT_EQ(copy.message(), ":Error in 'x'");
}

TEST(exception, move_takes_over_the_stream) {
    pelk::exception e;
    e.stream() << "abc";
    pelk::exception moved(std::move(e));
    EXPECT_STREQ(moved.what(), ":abc");
    pelk::exception assigned("x");
    assigned = std::move(moved);
    EXPECT_STREQ(assigned.what(), ":abc");
}

TEST(exception, context_error_renders_the_dollar_template_without_arguments) {
    try {
        // $1$ has no argument and renders empty, and $$ renders one dollar. The context is joined
        // to the text by a colon.
        pelk::throw_context_error("/xstd/base64/decode", "bad $1$ input $$5");
        FAIL();
    } catch (const pelk::exception& e) {
        EXPECT_STREQ(e.what(), "/xstd/base64/decode:bad  input $5");
    }
}

} // namespace
