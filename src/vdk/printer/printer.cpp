#include "vdk/printer/printer.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "jsonw/jsonw.h"
#include "sysfd/sysfd.h"
#include "terminal/writer.h"
#include "text/tabwriter.h"
#include "text/text.h"
#include "timestamp/local.h"

namespace vdk::printer {
namespace {

using Kind = apiclient::FieldValue::Kind;

void WriteFd(int fd, std::string_view s) {
  if (fd == STDOUT_FILENO) std::fflush(stdout);
  (void)sysfd::WriteAll(fd, s);
}

std::string Identity(std::string_view s) { return std::string(s); }

// "Must be slice, got: %v from %#v": only a text reaches here as a
// non-list.
errors::Error NotASlice(const Data& data) {
  return errors::Errorf("Must be slice, got: %v from %#v", "string", data.Text());
}

// A time held by reference, in the local zone: "2024-03-05 14:07:09 +01:00".
std::string LocalTime(const timestamp::Time& t) {
  auto s = timestamp::Local(t).FormatRFC3339Seconds();
  if (!s) return t.String();
  std::string out = *s;
  if (out.size() < 20) return t.String();  // not "YYYY-MM-DDTHH:MM:SSZ" at least
  out[10] = ' ';
  if (out.back() == 'Z') {
    out.pop_back();
    out += "+00:00";
  }
  // The offset is the last six characters.
  return out.substr(0, out.size() - 6) + " " + out.substr(out.size() - 6);
}

// The named object's name, or its id when it has none.
std::string NamedObjectText(const apiclient::FieldValue& v) {
  const apiclient::FieldValue* name = v.Member("name");
  if (name && name->kind == Kind::kText && !name->Text.empty()) return name->Text;
  const apiclient::FieldValue* id = v.Member("id");
  return id && id->kind == Kind::kText ? id->Text : "";
}

// A cell's own tab or line feed would end its cell or its row early and
// make up cells and rows the data does not have: written as \t and \n.
// The other characters that could drive the terminal are left to the
// filter, which escapes the whole table.
std::string KeepCellWhole(std::string value) {
  if (value.find_first_of("\t\n") == std::string::npos) return value;
  return terminal::EscapeLayout(value);
}

}  // namespace

const errors::Error& ErrDataListEmpty() {
  static const errors::Error e = errors::New("input data list is empty");
  return e;
}

const errors::Error& ErrNoOutput() {
  static const errors::Error e = errors::New("no output to print");
  return e;
}

std::string safeOutput(std::string_view s) { return terminal::Escape(s); }

apiclient::FieldMapper& Mapper() { return apiclient::Mapper(); }

std::string RenderValue(const apiclient::FieldValue& v) {
  switch (v.kind) {
    case Kind::kAbsent:
      return "";
    case Kind::kText:
    case Kind::kOneOf:
      return v.Text;
    case Kind::kTime:
      return v.Ref ? LocalTime(v.Time) : v.Time.String();
    case Kind::kObject: {
      auto json = apiclient::CompactJSON(v);
      return json ? *json : "";
    }
    case Kind::kRecord:
      if (v.RecordName == "NamedObject") return NamedObjectText(v);
      return apiclient::DefaultText(v);
    default:
      return apiclient::DefaultText(v);
  }
}

bool IsColumnEmpty(const apiclient::FieldValue& v) {
  switch (v.kind) {
    case Kind::kList:
    case Kind::kMap:
      return v.Elems.empty();
    case Kind::kObject: {
      const auto* members = std::get_if<jsonw::Value::Object>(&v.Object.data());
      return !members || members->empty();
    }
    default:
      return false;
  }
}

errors::Result<std::vector<std::string>> PruneCols(
    const Data& data, const std::vector<std::string>& columns,
    const std::function<bool(const apiclient::FieldValue&)>& is_empty) {
  if (data.IsText()) return errors::Fail(NotASlice(data));
  if (data.Records().empty()) return errors::Fail(ErrDataListEmpty());
  const apiclient::FieldTable& table = Mapper().Fields(*data.Desc());
  std::vector<std::string> out;
  for (const std::string& col : columns) {
    if (!table.Has(col)) continue;
    const bool has_data = std::ranges::any_of(data.Records(), [&](const void* r) {
      if (!r) return false;
      auto v = table.Get(r, col);
      return v && !is_empty(*v);
    });
    if (has_data) out.push_back(col);
  }
  return out;
}

errors::Result<std::string> Column(const Data& data, const std::vector<std::string>& columns,
                                   bool print_header, const Writer& err, bool escape_layout) {
  if (data.IsText()) return errors::Fail(NotASlice(data));
  std::string cells;
  if (print_header) {
    for (const std::string& col : columns) {
      for (char c : col) cells += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
      cells += '\t';
    }
    cells += '\n';
  }
  const apiclient::FieldTable* table = data.Desc() ? &Mapper().Fields(*data.Desc()) : nullptr;
  for (const void* r : data.Records()) {
    for (const std::string& col : columns) {
      std::optional<apiclient::FieldValue> v;
      if (table && r) v = table->Get(r, col);
      if (!v) {
        // The column is as typed: escaped like any other text from outside.
        const auto warning = terminal::SafeText::Sprintf(kInvalidColumnWarning, col);
        if (err) {
          err(warning.String());
        } else {
          (void)terminal::Stderr().Write(warning);
        }
      } else if (escape_layout) {
        cells += KeepCellWhole(RenderValue(*v));
      } else {
        cells += RenderValue(*v);
      }
      cells += '\t';
    }
    cells += '\n';
  }
  return text::AlignTabs(cells, {.MinWidth = 0, .Padding = 4, .PadChar = ' '});
}

errors::Result<std::string> Describe(const Data& data) {
  if (data.IsText()) return errors::Fail(NotASlice(data));
  std::string out;
  if (data.Records().empty()) return out;
  const apiclient::FieldTable& table = Mapper().Fields(*data.Desc());
  std::vector<std::string> names = table.Names();
  std::ranges::sort(names);
  constexpr std::string_view kFirst[] = {"name", "hostname", "id"};
  for (const void* r : data.Records()) {
    for (std::string_view first : kFirst) {
      if (!table.Has(first)) continue;
      out += first;
      out += ": ";
      if (r) out += RenderValue(*table.Get(r, first));
      out += '\n';
    }
    for (const std::string& name : names) {
      if (std::ranges::find(kFirst, name) != std::end(kFirst) || !r) continue;
      std::string value = RenderValue(*table.Get(r, name));
      if (value.empty()) continue;
      out += "  " + name + ": " + value + "\n";
    }
    out += "\n\n";
  }
  return out;
}

Printer Printer::New(const cli::Context* c, std::vector<std::string> default_columns) {
  Printer p;
  p.ctx_ = c;
  p.default_columns_ = std::move(default_columns);
  p.raw_ = c && c->Bool("raw");
  p.filter_ = p.raw_ ? &Identity : &safeOutput;
  return p;
}

Printer Printer::WithPrintColNames(bool on) const {
  Printer p = *this;
  p.print_header_ = on;
  return p;
}

Printer Printer::WithNoOutputErrorMessage(std::string message) const {
  Printer p = *this;
  p.no_output_message_ = std::move(message);
  return p;
}

Printer Printer::AddDefaultColumns(const std::vector<std::string>& columns) const {
  Printer p = *this;
  p.default_columns_.insert(p.default_columns_.end(), columns.begin(), columns.end());
  return p;
}

Printer Printer::WithWriters(Writer out, Writer err) const {
  Printer p = *this;
  p.out_ = std::move(out);
  p.err_ = std::move(err);
  return p;
}

Format Printer::GetFormat() const {
  auto f = flag::ParseOutput(ctx_);
  return f ? static_cast<Format>(*f) : Format::kInvalid;
}

std::vector<std::string> Printer::GetColumns() const {
  if (ctx_) {
    std::vector<std::string> cols = flag::ParseColumns(*ctx_);
    if (!cols.empty()) return cols;
  }
  return default_columns_;
}

void Printer::Write(std::string_view s) const {
  if (out_) {
    out_(s);
  } else {
    WriteFd(STDOUT_FILENO, s);
  }
}

void Printer::Println(std::string_view s) const {
  std::string line = filter_(s);
  line += '\n';
  Write(line);
}

errors::Status Printer::Print(const Data& data,
                              const std::vector<std::string>& explicit_columns) const {
  auto format = flag::ParseOutput(ctx_);
  if (!format) return errors::Fail(format.error());
  const std::vector<std::string> columns =
      explicit_columns.empty() ? GetColumns() : explicit_columns;

  errors::Status result;
  switch (*format) {
    case flag::OutputFormat::kJSON: {
      jsonw::Writer w(jsonw::Indented("", "  "));
      if (data.IsText()) {
        w.String(data.Text());
      } else if (data.IsNil()) {
        w.Null();
      } else {
        w.BeginArray();
        for (const void* r : data.Records()) {
          if (r) {
            data.RecordCodec()->write(w, r);
          } else {
            w.Null();
          }
        }
        w.EndArray();
      }
      auto json = w.Finish();
      if (!json) return errors::Fail(json.error());
      Write(*json + "\n");
      return {};
    }
    case flag::OutputFormat::kDescribe: {
      auto text = Describe(data);
      if (!text) return errors::Fail(text.error());
      Write(filter_(*text));
      return {};
    }
    case flag::OutputFormat::kDefault: {
      if (data.IsText() && (columns.empty() || !print_header_)) {
        Write(filter_(data.Text()) + "\n");
        return {};
      }
      auto kept = PruneCols(data, columns, IsColumnEmpty);
      if (!kept) {
        if (!errors::Is(kept.error(), ErrDataListEmpty())) return errors::Fail(kept.error());
        result = errors::Fail(ErrNoOutput());
        break;
      }
      if (kept->empty()) {
        Write(std::string(kNoColumnsWithData) + "\n");
        return {};
      }
      auto table = Column(data, *kept, print_header_, err_, /*escape_layout=*/!raw_);
      if (!table) return errors::Fail(table.error());
      Write(filter_(*table));
      return {};
    }
  }
  if (!result && errors::Is(result.error(), ErrNoOutput()) && !no_output_message_.empty()) {
    Write(no_output_message_ + "\n");
    return {};
  }
  return result;
}

void SafePrintln(std::string_view s) { Printer::New(nullptr, {}).Println(s); }

}  // namespace vdk::printer
