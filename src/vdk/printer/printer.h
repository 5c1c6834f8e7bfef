// The output printer of the listing and reading commands: records as an
// aligned table (the default), description blocks or indented JSON, chosen
// with --output; table columns named by the records' JSON names, from
// --columns or the command's defaults, with columns that hold nothing
// dropped. Table and description text, and single values printed through
// it, are escaped (safeOutput) so that text from outside cannot drive the
// terminal, unless --raw is given, and table cells have their own tabs and
// line feeds escaped too; JSON is never escaped. Records are read
// through the process-wide field mapper (Mapper).
//
// A Printer is a small value made per command; its With... operations
// return changed copies. Printing is done on the caller's thread; each
// Print writes its whole text at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/codec.h"
#include "apiclient/fieldmap.h"
#include "cli/cli.h"
#include "errors/errors.h"
#include "text/sprintf.h"
#include "vdk/flag/flag.h"

namespace vdk::printer {

// "input data list is empty"
const errors::Error& ErrDataListEmpty();
// "no output to print"
const errors::Error& ErrNoOutput();

inline constexpr std::string_view kNoColumnsWithData = "no columns with data found";
inline constexpr std::string_view kInvalidColumnWarning = "warning: invalid col: %s\n";

// The output format; kInvalid when --output could not be read.
enum class Format { kInvalid = -1, kDefault = 0, kDescribe = 1, kJSON = 2 };

// What Print renders: a list of records of one type (by value or shared),
// or a text. Holds pointers into the caller's list, so it must not outlive
// it.
class Data {
 public:
  Data(std::string text) : is_text_(true), text_(std::move(text)) {}  // NOLINT: implicit
  Data(const char* text) : Data(std::string(text)) {}                 // NOLINT
  template <apiclient::GeneratedRecord T>
  Data(const std::vector<T>& list)  // NOLINT
      : desc_(&T::Descriptor()), codec_(apiclient::CodecFor<T>()) {
    for (const T& r : list) records_.push_back(&r);
  }
  template <apiclient::GeneratedRecord T>
  Data(const std::vector<std::shared_ptr<T>>& list)  // NOLINT
      : desc_(&T::Descriptor()), codec_(apiclient::CodecFor<T>()) {
    for (const auto& r : list) records_.push_back(r.get());
  }

  // A list that may be absent: the JSON form writes an absent one as null
  // (an empty one as []); the other forms treat it as empty.
  template <apiclient::GeneratedRecord T>
  Data(const std::optional<std::vector<T>>& list)  // NOLINT
      : desc_(&T::Descriptor()), codec_(apiclient::CodecFor<T>()), nil_(!list.has_value()) {
    if (list) {
      for (const T& r : *list) records_.push_back(&r);
    }
  }

  template <apiclient::GeneratedRecord T>
  Data(const std::optional<std::vector<std::shared_ptr<T>>>& list)  // NOLINT
      : desc_(&T::Descriptor()), codec_(apiclient::CodecFor<T>()), nil_(!list.has_value()) {
    if (list) {
      for (const auto& r : *list) records_.push_back(r.get());
    }
  }

  bool IsText() const { return is_text_; }
  bool IsNil() const { return nil_; }
  const std::string& Text() const { return text_; }
  const apiclient::RecordDesc* Desc() const { return desc_; }
  const apiclient::Codec* RecordCodec() const { return codec_; }
  // Null entries (an absent shared record) stand for absent records.
  const std::vector<const void*>& Records() const { return records_; }

 private:
  bool is_text_ = false;
  std::string text_;
  const apiclient::RecordDesc* desc_ = nullptr;
  const apiclient::Codec* codec_ = nullptr;
  bool nil_ = false;
  std::vector<const void*> records_;
};

// The escaping filter: invalid UTF-8 bytes as \xhh, and every character
// other than tab, line feed and the graphic ones (Unicode L, M, N, P, S, Zs)
// as its escape (\a \b \f \r \v, \xhh, \uhhhh, \Uhhhhhhhh).
std::string safeOutput(std::string_view s);

// Where a printer writes: standard output and standard error by default.
using Writer = std::function<void(std::string_view)>;

class Printer {
 public:
  // A printer for the command context c (may be null) with these default
  // columns: header on, no no-output message, raw from the "raw" flag
  // (false without a context) and the escaping filter unless raw.
  static Printer New(const cli::Context* c, std::vector<std::string> default_columns);

  Printer WithPrintColNames(bool on) const;
  // The empty-table case prints message and succeeds instead of failing
  // with ErrNoOutput.
  Printer WithNoOutputErrorMessage(std::string message) const;
  Printer AddDefaultColumns(const std::vector<std::string>& columns) const;
  // Writes to out and err instead of standard output and standard error.
  Printer WithWriters(Writer out, Writer err) const;

  // The format of --output; kInvalid when it cannot be read.
  Format GetFormat() const;
  // --columns when given, else the default columns.
  std::vector<std::string> GetColumns() const;

  // Renders data in the chosen format (columns: explicit, else --columns,
  // else the defaults). Fails with --output's error, "Must be slice, got:
  // %v from %#v" for a text where a list is needed, a JSON or description
  // failure, or ErrNoOutput for an empty table without a no-output message.
  // An empty list prints nothing in describe form and "[]" in JSON (an
  // absent one "null").
  errors::Status Print(const Data& data, const std::vector<std::string>& columns = {}) const;

  // Formats as text::Sprintf, filters, writes; no line end added.
  template <class... Args>
  void Printf(std::string_view format, const Args&... args) const {
    Write(filter_(text::Sprintf(format, args...)));
  }
  // Filters s and writes it with a line end.
  void Println(std::string_view s) const;

  bool Raw() const { return raw_; }

 private:
  void Write(std::string_view s) const;

  const cli::Context* ctx_ = nullptr;
  std::vector<std::string> default_columns_;
  std::string no_output_message_;
  bool print_header_ = true;
  bool raw_ = false;
  // Escaping unless New saw --raw, so no printer writes unfiltered text by
  // accident.
  std::function<std::string(std::string_view)> filter_ = &safeOutput;
  Writer out_;
  Writer err_;
};

// Printf and Println through a printer without a context: always escaped.
template <class... Args>
void SafePrintf(std::string_view format, const Args&... args) {
  Printer::New(nullptr, {}).Printf(format, args...);
}
void SafePrintln(std::string_view s);

// The process-wide field mapper.
apiclient::FieldMapper& Mapper();

// Building blocks of Print.
//
// The aligned table of the columns (upper-case header line when
// print_header), each cell the record's field rendered as text; a record
// without such a field gets an empty cell and kInvalidColumnWarning on err.
// With escape_layout (the printer's choice unless raw), a tab or line feed
// inside a cell is written as \t or \n, so that a value cannot make up
// cells or rows.
errors::Result<std::string> Column(const Data& data, const std::vector<std::string>& columns,
                                   bool print_header, const Writer& err = nullptr,
                                   bool escape_layout = false);
// The columns, in order, that some record holds a non-empty value in;
// names that match no field are dropped. Fails with "Must be slice" for a
// text and ErrDataListEmpty for an empty list.
errors::Result<std::vector<std::string>> PruneCols(
    const Data& data, const std::vector<std::string>& columns,
    const std::function<bool(const apiclient::FieldValue&)>& is_empty);
// Only empty lists, maps and arrays are empty: texts, numbers, flags,
// records, references and times never are.
bool IsColumnEmpty(const apiclient::FieldValue& v);
// One block per record: name, hostname and id first (when the record has
// them, even empty), then every other non-empty field indented by two
// spaces, in byte order of the names; blocks followed by two line ends.
errors::Result<std::string> Describe(const Data& data);
// A field's value as the table and description show it.
std::string RenderValue(const apiclient::FieldValue& v);

}  // namespace vdk::printer
