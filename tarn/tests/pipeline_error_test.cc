/*
 * Pins down the exact text that each error type of the load pipeline renders: the fixed message of
 * every pipeline Error variant, the line and length messages of LoadError, and how CombinedError
 * numbers and joins what it captures. Sources are held through shared pointers and appear only in
 * support::error_chain, which adds "Caused by:" and one indented arrow line per source; message()
 * leaves them out. GenericError turns a whole chain into message text but keeps a system error's
 * code, so os_code_in_chain still finds it after combine_load_errors has wrapped the reading error
 * and the thread errors.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "support/errors/error.h"
#include "tarn/src/pipeline/error.h"
#include "tarn/validate.h"

namespace tarn::pipeline::error {
namespace {

using support::share;
using support::TextError;

// All cases share one source, and no expected message shows it. Records render as a quoted list
// with inner quotes escaped, so a"b becomes "a\"b". Paths are quoted and escaped the same way.
TEST(PipelineErrorMessages, EveryVariantRendersItsFixedText) {
  auto os = share(TextError("os"));
  const RecordData record = {"42", "a\"b", ""};
  struct Case {
    Error error;
    const char* message;
  } cases[] = {
      {Error::load_raw_tuple(os), "Failed to load raw tuple"},
      {Error::tuple_insert(os, record), R"(Failed to add data ('["42", "a\"b", ""]') to the RawPage.)"},
      {Error::tuple_insert_retry(os, record), R"(Failed to add data ('["42", "a\"b", ""]') to the new RawPage.)"},
      {Error::toast_tuple_insert(os, record), R"(Failed to add toast data ('["42", "a\"b", ""]') to the RawPage.)"},
      {Error::lob_tuple_insert(os), "Failed to add LOB tuple data to the RawPage."},
      {Error::toast_tuple_insert_retry(os, record),
       R"(Failed to add toast data ('["42", "a\"b", ""]') to the new RawPage.)"},
      // The chunk variants carry the record but never show it.
      {Error::chunk_tuple_insert(os, record), "Failed to add data chunk ('') to the RawPage."},
      {Error::chunk_tuple_insert_retry(os, record), "Failed to add data chunk ('') to the new RawPage."},
      {Error::spawn_thread(os), "Failed to spawn thread."},
      {Error::pass_raw_page(os), "Failed to pass MARL RawPage in writer internal channel."},
      {Error::pass_chunk_buffer(os), "Failed to pass `RecordChunk` in workers queue manager."},
      {Error::data_doesnt_fit(record), R"(Data doesn't fit on page ('["42", "a\"b", ""]'))"},
      {Error::data_doesnt_fit({}), "Data doesn't fit on page ('[]')"},
      {Error::write_page(os, "/data/base/1/42.1"), R"(Failed to write page in file "/data/base/1/42.1")"},
      {Error::create_file(os, "/data/base/1/42"), R"(Failed to create file "/data/base/1/42")"},
      {Error::create_file(os, "/odd\"dir\n/42"), R"(Failed to create file "/odd\"dir\n/42")"},
      {Error::parse_row(os), "Failed to parse row"},
      {Error::lob_page_number_overflow(os), "LOB chunk page number overflow"},
      {Error::out_of_free_lob_oids(os), "Out of free LOB oids"},
      {Error::toast_required(), "Toast required, but no toast table OID provided"},
      {Error::page_initialize(os), "Unable to initialize data page"},
  };
  for (const auto& c : cases) {
    // The diagnostic form names the variant, so a failure points at its case.
    EXPECT_EQ(c.error.message(), c.message) << c.error.diagnostic();
  }
}

TEST(PipelineErrorMessages, SourcesAreKeptAndShownOnlyInTheChain) {
  // Code 2 renders as "No such file or directory (os error 2)" on the chain's arrow line.
  const Error with = Error::create_file(share(support::SystemError(2)), "/data/base/1/42");
  EXPECT_EQ(support::error_chain(with),
            "Failed to create file \"/data/base/1/42\"\nCaused by:\n  -> No such file or directory (os error 2)");
  // Without a source the chain is the message alone.
  EXPECT_EQ(support::error_chain(Error::toast_required()), "Toast required, but no toast table OID provided");
  // toast_required takes no source, so its chain ends at the message.
  EXPECT_EQ(Error::toast_required().source(), nullptr);
}

TEST(PipelineErrorMessages, DiagnosticFormNamesTheVariantAndItsFields) {
  EXPECT_EQ(Error::toast_required().diagnostic(), "ToastRequired");
  // The variant name comes first, then its fields as name: value, with a source shown by its
  // message.
  EXPECT_EQ(Error::data_doesnt_fit({"a"}).diagnostic(), R"(DataDoesntFit { data: ["a"] })");
  EXPECT_EQ(Error::create_file(share(TextError("denied")), "/x/1").diagnostic(),
            R"(CreateFile { path: "/x/1", source: "denied" })");
}

TEST(LoadErrorMessages, LengthMismatchAndFieldPositions) {
  struct Case {
    LoadError error;
    const char* message;
  } cases[] = {
      // A record of 5 fields against a table of 4 columns.
      {LoadError::tuple_length_mismatch(5, 4), R"(Source ("5") and tuple ("4") lengths mismatch.)"},
      // The field position comes first, the line second; an unknown line shows 0.
      {LoadError::parse_field(nullptr, 2, 3), "Line 2, row 3"},
      {LoadError::parse_field(nullptr, 7, std::nullopt), "Line 7, row 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message);
}

TEST(CombinedErrors, CountNumberAndSourceRules) {
  // With nothing captured, the message is fixed and there is no source.
  CombinedError none;
  EXPECT_EQ(none.message(), "No errors are captured");
  EXPECT_EQ(none.source(), nullptr);

  CombinedError one;
  one.maybe_add(std::nullopt);  // nothing given, nothing added
  one.maybe_add(GenericError::from_text("first"));
  // Entries are numbered from 1, and each ends with a newline.
  EXPECT_EQ(one.message(), "Captured 1 error(s)\n#1: first\n");
  // With exactly one entry, that entry is the source. The chain therefore repeats it, after a
  // blank line made by the trailing newline and the chain's own separator.
  ASSERT_NE(one.source(), nullptr);
  EXPECT_EQ(one.source()->message(), "first");
  EXPECT_EQ(support::error_chain(one), "Captured 1 error(s)\n#1: first\n\nCaused by:\n  -> first");

  // The copy keeps the captured list, so one still holds a single error.
  CombinedError two = one;
  two.maybe_add(GenericError::from_text("second\nline"));
  // A multi-line message goes in verbatim after its number.
  EXPECT_EQ(two.message(), "Captured 2 error(s)\n#1: first\n#2: second\nline\n");
  // With two entries there is no single cause, so there is no source.
  EXPECT_EQ(two.source(), nullptr);
}

TEST(CombinedErrors, GenericErrorKeepsTheWholeChainAsText) {
  auto inner = share(TextError("inner"));
  const Error error = Error::parse_row(share(TextError("middle", inner)));
  // The whole wrapped chain becomes the message text, so no source is kept.
  const GenericError generic(error);
  EXPECT_EQ(generic.message(), "Failed to parse row\nCaused by:\n  -> middle\n  -> inner");
  EXPECT_EQ(generic.source(), nullptr);
}

// A full disk in a writer thread must still be told from bad data once the load's errors are
// text: the system error's code survives the rendering and the combination.
TEST(CombinedErrors, TheSystemErrorOfAChainSurvivesTheRendering) {
  const Error writer = Error::write_page(share(support::SystemError(ENOSPC)), "/data/base/1/16384");
  const GenericError generic(writer);
  // The code is carried next to the text. A chain of text errors yields no code.
  EXPECT_EQ(generic.os_code(), ENOSPC);
  EXPECT_EQ(GenericError(Error::parse_row(share(TextError("bad")))).os_code(), std::nullopt);

  CombinedError threads;
  threads.maybe_add(GenericError::from_text("a worker's data error"));
  threads.maybe_add(generic);
  const CombinedError load = combine_load_errors(GenericError::from_text("reading"), threads);
  // load has two entries and so no source, yet the code is found. The search reaches into captured
  // entries, including the nested thread combination.
  EXPECT_EQ(support::os_code_in_chain(load), ENOSPC);
  const auto wrapped = support::TextError("Direct loader terminated with error", share(load));
  EXPECT_EQ(support::os_code_in_chain(wrapped), ENOSPC);
  // No system error anywhere: no code.
  EXPECT_EQ(support::os_code_in_chain(combine_load_errors(GenericError::from_text("reading"), {})), std::nullopt);
}

// One worker fails on the second field of line 3 and nothing else fails; the load's error chain
// must read exactly as below.
TEST(LoadResultText, SingleWorkerFailure) {
  const std::string p = "P: cannot parse";
  const Error worker = Error::parse_row(share(LoadError::parse_field(share(TextError(p)), 2, 3)));
  const std::string e = "Failed to parse row\nCaused by:\n  -> Line 2, row 3\n  -> P: cannot parse";
  ASSERT_EQ(support::error_chain(worker), e);

  CombinedError threads;
  threads.maybe_add(GenericError(worker));
  // With no reading error, the result holds one entry: the thread combination as text, which is
  // its whole chain.
  const CombinedError result = combine_load_errors(std::nullopt, threads);
  const TextError direct_loader("Direct loader terminated with error", share(result));

  // g is the chain of the thread combination: its numbered message, then its single entry again as
  // the cause.
  const std::string g = "Captured 1 error(s)\n#1: " + e + "\n\nCaused by:\n  -> " + e;
  // The result's message embeds g after "#1: ". Because that single entry is also the source, g
  // follows once more as the last cause, so e appears four times.
  EXPECT_EQ(support::error_chain(direct_loader),
            "Direct loader terminated with error\nCaused by:\n  -> Captured 1 error(s)\n#1: " + g + "\n\n  -> " + g);
}

TEST(LoadResultText, ReadingErrorComesFirstAndThreadsFormOneEntry) {
  CombinedError threads;
  threads.maybe_add(GenericError::from_text("worker"));
  threads.maybe_add(GenericError::from_text("writer"));
  const CombinedError result = combine_load_errors(
      GenericError(Error::pass_chunk_buffer(share(TextError("sending on a disconnected channel")))), threads);
  // The reading error comes first, and all thread errors form the second entry.
  ASSERT_EQ(result.errors().size(), 2u);
  EXPECT_EQ(
      result.errors()[0].message(),
      "Failed to pass `RecordChunk` in workers queue manager.\nCaused by:\n  -> sending on a disconnected channel");
  // The thread combination had two entries and so no source, which leaves no Caused by lines after
  // its message.
  EXPECT_EQ(result.errors()[1].message(), "Captured 2 error(s)\n#1: worker\n#2: writer\n");
  // Two entries: the chain stops at the combined error.
  EXPECT_EQ(result.source(), nullptr);

  // Neither a reading error nor thread errors gives an empty result.
  EXPECT_TRUE(combine_load_errors(std::nullopt, CombinedError()).empty());
  // A reading error alone becomes the single entry.
  EXPECT_EQ(combine_load_errors(GenericError::from_text("read"), CombinedError()).message(),
            "Captured 1 error(s)\n#1: read\n");
}

TEST(ValidationError, CountsFaults) {
  // The count is shown in single quotes, and there is no source.
  EXPECT_EQ(ValidationFaults(2).message(), "Total errors in csv file: '2'");
  EXPECT_EQ(ValidationFaults(2).source(), nullptr);
}

}  // namespace
}  // namespace tarn::pipeline::error
