#!/usr/bin/python3
"""Generates the C++ records of the server API client from its description.

    apigen.py --out DIR --namespace NS [--subdir apiclient/gen] FILE.yaml...

Each description file F.yaml becomes DIR/SUBDIR/F.h and DIR/SUBDIR/F.cpp.
All files that refer to each other must be given in one run. The generated
code is thin: fields, inline accessors and a table per record that the
hand-written runtime in src/apiclient reads. Exit status 1 with a message
naming file and schema when the description breaks a rule of api/README.md.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import model  # noqa: E402
from model import DescriptionError, Enumeration, OneOf, Record  # noqa: E402

RESERVED = {"Descriptor", "OneOfDescriptor", "ToMap", "MarshalJSON", "UnmarshalJSON",
            "GetActualInstance", "Instance", "Unknown", "IsValid", "Ptr", "Value", "kTypeName"}


class Gen:
    def __init__(self, schemas, ns, subdir, operations=None, service_bases=None,
                 declared_services=None):
        self.schemas = schemas
        self.ns = ns
        self.subdir = subdir
        self.operations = list((operations or {}).values())
        # service field -> (header, C++ base class) for services that carry
        # hand-written calls beside the generated ones
        self.service_bases = dict(service_bases or {})
        self.declared_services = list(declared_services or [])
        self.nullable_used = set()
        for s in schemas.values():
            if isinstance(s, Record):
                for f in s.fields:
                    if f.presence.endswith("nullable") and f.type.kind == "ref":
                        self.nullable_used.add(f.type.ref)

    # ---- types ----

    def cpp(self, t):
        k = t.kind
        if k == "string":
            return "std::string"
        if k == "sealed":
            return "::apiclient::EncryptedString"
        if k in ("int32", "int64"):
            return k + "_t"
        if k == "bool":
            return "bool"
        if k == "time":
            return "::timestamp::Time"
        if k == "any":
            return "::jsonw::Value"
        if k == "anymap":
            return "::apiclient::AnyMap"
        if k == "list":
            return "std::vector<%s>" % self.cpp(t.elem)
        if k == "map":
            return "std::map<std::string, %s>" % self.cpp(t.elem)
        return "::%s::%s" % (self.ns, t.ref)

    def plan(self, f):
        """How a field is held: (shape, storage type, value type, written always)."""
        v = self.cpp(f.type)
        p = f.presence
        if f.type.is_container():
            if f.type.kind in ("map", "anymap") and p == "optional":
                return "mapref", "std::optional<std::optional<%s>>" % v, v, False
            if p == "required":
                return "reqcont", "std::optional<%s>" % v, v, True
            if p == "required-nullable":
                return "reqnullcont", "std::optional<%s>" % v, v, False
            return "opt", "std::optional<%s>" % v, v, False
        if p == "required":
            return "req", v, v, True
        if p == "optional":
            return "opt", "std::optional<%s>" % v, v, False
        if p == "required-nullable":
            return "null", "::apiclient::Nullable<%s>" % v, v, True
        return "optnull", "::apiclient::Nullable<%s>" % v, v, False

    @staticmethod
    def member(owner, f):
        if f.name == owner or f.name in RESERVED:
            return f.name + "_"
        return f.name

    # ---- ordering ----

    def deps(self, s):
        if isinstance(s, Record):
            out = [s.base] if s.base else []
            for f in s.fields:
                out += f.type.refs()
            return out
        if isinstance(s, OneOf):
            return [r for v in s.variants for r in v.type.refs()]
        return []

    def ordered(self, file):
        mine = [s for s in self.schemas.values() if s.file == file]
        done, out, visiting = set(), [], set()

        def visit(s):
            if s.name in done:
                return
            if s.name in visiting:
                raise DescriptionError("%s: %s refers to itself through records held by value"
                                       % (file, s.name))
            visiting.add(s.name)
            for d in self.deps(s):
                if self.schemas[d].file == file and d != s.name:
                    visit(self.schemas[d])
                elif d == s.name:
                    raise DescriptionError("%s: %s refers to itself" % (file, s.name))
            visiting.discard(s.name)
            done.add(s.name)
            out.append(s)

        for s in mine:
            visit(s)
        return out

    def stem(self, file):
        return os.path.splitext(os.path.basename(file))[0]

    def includes(self, file):
        other = set()
        for s in self.schemas.values():
            if s.file == file:
                for d in self.deps(s):
                    if self.schemas[d].file != file:
                        other.add(self.schemas[d].file)
        for op in self.ops_of(file):
            for d in self.op_deps(op):
                if self.schemas[d].file != file:
                    other.add(self.schemas[d].file)
        return sorted("%s/%s.h" % (self.subdir, self.stem(f)) for f in other)

    def check_file_cycles(self, files):
        """Generated headers include the headers of the files they refer to,
        so files may not refer to each other in a cycle."""
        deps = {}
        for f in files:
            deps[f] = set()
            for s in self.schemas.values():
                if s.file == f:
                    deps[f] |= {self.schemas[d].file for d in self.deps(s)} - {f}
            for op in self.ops_of(f):
                deps[f] |= {self.schemas[d].file for d in self.op_deps(op)} - {f}
        state = {}

        def visit(f, path):
            if state.get(f) == "done":
                return
            if state.get(f) == "active":
                cycle = path[path.index(f):] + [f]
                raise DescriptionError("files refer to each other in a cycle: %s"
                                       % " -> ".join(os.path.basename(x) for x in cycle))
            state[f] = "active"
            for d in sorted(deps[f]):
                visit(d, path + [f])
            state[f] = "done"

        for f in files:
            visit(f, [])

    # ---- header ----

    def header(self, file, rel):
        o = []
        o.append("// Generated by tools/apigen from %s. Do not edit." % rel)
        o.append("#pragma once")
        o.append("")
        for inc in ("array", "cstdint", "map", "optional", "string", "string_view", "utility",
                    "variant", "vector"):
            o.append("#include <%s>" % inc)
        o.append("")
        o.append('#include "apiclient/codec.h"')
        if any(f.type.kind == "sealed" for s in self.schemas.values()
               if s.file == file and isinstance(s, Record) for f in s.fields):
            o.append('#include "apiclient/sealing.h"')
        ops = self.ops_of(file)
        if ops:
            o.append('#include "apiclient/op_result.h"')
            o.append('#include "ctx/ctx.h"')
        for inc in self.includes(file):
            o.append('#include "%s"' % inc)
        o.append("")
        o.append("namespace %s {" % self.ns)
        for s in self.ordered(file):
            o.append("")
            if isinstance(s, Enumeration):
                self.enum_header(s, o)
            elif isinstance(s, OneOf):
                self.oneof_header(s, o)
            else:
                self.record_header(s, o)
            if s.name in self.nullable_used:
                o.append("using Nullable%s = ::apiclient::Nullable<%s>;" % (s.name, s.name))
        if ops:
            o.append("")
            for svc in sorted({op.service for op in ops}):
                o.append("class %sService;" % svc)
            for op in ops:
                o.append("")
                self.builder_header(op, o)
        o.append("")
        o.append("}  // namespace %s" % self.ns)
        return "\n".join(o) + "\n"

    def enum_header(self, s, o):
        table = "Allowed%sEnumValues" % s.name
        o.append("inline constexpr std::array<std::string_view, %d> %s{{" % (len(s.values), table))
        for v in s.values:
            o.append("    %s," % cstr(v))
        o.append("}};")
        o.append("class %s : public ::apiclient::Enum<%s> {" % (s.name, s.name))
        o.append(" public:")
        o.append("  static constexpr const char* kTypeName = %s;" % cstr(s.name))
        o.append("  using Enum::Enum;")
        o.append("  // True when the value is one of %s, byte for byte." % table)
        o.append("  bool IsValid() const { return ::apiclient::detail::InTable(Value(), %s); }"
                 % table)
        o.append("};")

    def record_header(self, s, o):
        base = " : public ::%s::%s" % (self.ns, s.base) if s.base else ""
        R = s.name
        o.append("struct %s%s {" % (R, base))
        for f in s.fields:
            shape, storage, v, _ = self.plan(f)
            o.append("  %s %s{};" % (storage, self.member(R, f)))
        o.append("")
        o.append("  static const ::apiclient::RecordDesc& Descriptor();")
        for f in s.fields:
            self.accessors(s, f, o)
        o.append("  // The JSON value of each key that MarshalJSON writes.")
        o.append("  ::errors::Result<::apiclient::AnyMap> ToMap() const;")
        o.append("  ::errors::Result<std::string> MarshalJSON() const;")
        o.append("};")
        if "New" in s.constructors:
            req = [f for f in self.all_fields(s) if f.presence.startswith("required")]
            params = ", ".join("%s %s" % (self.plan(f)[1], lower(f.name)) for f in req)
            o.append("inline %s New%s(%s) {" % (R, R, params))
            o.append("  %s r;" % R)
            for f in req:
                o.append("  r.%s = std::move(%s);" % (self.member(self.owner_of(s, f), f),
                                                      lower(f.name)))
            o.append("  return r;")
            o.append("}")
        if "WithDefaults" in s.constructors:
            o.append("inline %s New%sWithDefaults() { return %s{}; }" % (R, R, R))

    def null_keeps(self, s, f):
        """Whether JSON null leaves this field as it was (a required enumeration
        of a file with x-vdk-null-enum: keep)."""
        return (s.null_keeps_enum and f.presence == "required" and f.type.kind == "ref"
                and isinstance(self.schemas[f.type.ref], Enumeration))

    def all_fields(self, s):
        base = self.all_fields(self.schemas[s.base]) if s.base else []
        return base + s.fields

    def owner_of(self, s, f):
        if f in s.fields:
            return s.name
        return self.owner_of(self.schemas[s.base], f)

    def accessors(self, s, f, o):
        R = s.name
        shape, storage, V, _ = self.plan(f)
        F, M = f.name, self.member(R, f)
        zero = "::apiclient::detail::Zero<%s>()" % V
        ok = "std::pair<const %s*, bool>" % V
        if f.type.kind == "sealed" and shape == "opt" and not f.sealed_object:
            # Held sealed; read and set as the JWE text. A required sealed
            # value is read and set as the EncryptedString itself.
            o.append("  const std::string& Get%s() const { return %s ? %s->Payload : "
                     "::apiclient::detail::Zero<std::string>(); }" % (F, M, M))
            o.append("  %s Get%sOk() const { return {%s ? &*%s : nullptr, %s.has_value()}; }"
                     % (ok, F, M, M, M))
            o.append("  bool Has%s() const { return %s.has_value(); }" % (F, M))
            o.append("  %s& Set%s(std::string jwe) {" % (R, F))
            o.append("    %s = ::apiclient::EncryptedString{std::move(jwe)};" % M)
            o.append("    return *this;")
            o.append("  }")
            return
        # GetXOk on a record that may be changed reaches the held value
        # itself, so a change made through it is what encoding writes; the
        # plain getter hands out a read-only view that callers copy.
        mut = "std::pair<%s*, bool>" % V
        if shape == "req":
            o.append("  const %s& Get%s() const { return %s; }" % (V, F, M))
            o.append("  %s Get%sOk() const { return {&%s, true}; }" % (ok, F, M))
            o.append("  %s Get%sOk() { return {&%s, true}; }" % (mut, F, M))
        elif shape in ("reqcont", "reqnullcont", "opt"):
            o.append("  const %s& Get%s() const { return %s ? *%s : %s; }" % (V, F, M, M, zero))
            flag = "true" if shape == "reqcont" else "%s.has_value()" % M
            o.append("  %s Get%sOk() const { return {%s ? &*%s : nullptr, %s}; }"
                     % (ok, F, M, M, flag))
            o.append("  %s Get%sOk() { return {%s ? &*%s : nullptr, %s}; }"
                     % (mut, F, M, M, flag))
            if shape == "opt":
                o.append("  bool Has%s() const { return !::apiclient::IsNil(%s); }" % (F, M))
        elif shape == "mapref":
            o.append("  const %s& Get%s() const { return %s && *%s ? **%s : %s; }"
                     % (V, F, M, M, M, zero))
            if s.absent_map_ok_empty or f.absent_map_ok_empty:
                o.append("  // An absent map gives an empty map and false.")
                o.append("  %s Get%sOk() const {" % (ok, F))
                o.append("    if (!%s) return {&%s, false};" % (M, zero))
                o.append("    return {*%s ? &**%s : nullptr, true};" % (M, M))
                o.append("  }")
            else:
                o.append("  %s Get%sOk() const { return {%s && *%s ? &**%s : nullptr, "
                         "%s.has_value()}; }" % (ok, F, M, M, M, M))
            o.append("  bool Has%s() const { return %s.has_value(); }" % (F, M))
            o.append("  // Present from now on; nothing in v is written as null.")
            o.append("  %s& Set%s(std::optional<%s> v) {" % (R, F, V))
            o.append("    %s = std::move(v);" % M)
            o.append("    return *this;")
            o.append("  }")
            return
        else:  # null, optnull
            o.append("  const %s& Get%s() const { return %s.Get() ? *%s.Get() : %s; }"
                     % (V, F, M, M, zero))
            o.append("  %s Get%sOk() const { return {%s.Get(), %s.IsSet()}; }" % (ok, F, M, M))
            o.append("  std::pair<%s*, bool> Get%sOk() { return {%s.Get(), %s.IsSet()}; }"
                     % (V, F, M, M))
            if shape == "optnull":
                o.append("  bool Has%s() const { return %s.IsSet(); }" % (F, M))
            o.append("  %s& Set%s(%s v) {" % (R, F, V))
            o.append("    %s.Set(std::move(v));" % M)
            o.append("    return *this;")
            o.append("  }")
            if shape == "optnull":
                o.append("  %s& Set%sNil() {" % (R, F))
                o.append("    %s.Set(nullptr);" % M)
                o.append("    return *this;")
                o.append("  }")
                o.append("  %s& Unset%s() {" % (R, F))
                o.append("    %s.Unset();" % M)
                o.append("    return *this;")
                o.append("  }")
            return
        o.append("  %s& Set%s(%s v) {" % (R, F, V))
        o.append("    %s = std::move(v);" % M)
        o.append("    return *this;")
        o.append("  }")

    def oneof_header(self, s, o):
        R = s.name
        o.append("struct %s {" % R)
        for v in s.variants:
            o.append("  std::optional<%s> %s{};" % (self.cpp(v.type), v.name))
        o.append("  // An object that matched no variant, kept whole.")
        o.append("  std::optional<::apiclient::AnyMap> Unknown{};")
        o.append("")
        o.append("  static const ::apiclient::OneOfDesc& OneOfDescriptor();")
        alts = ", ".join("const %s*" % self.cpp(v.type) for v in s.variants)
        o.append("  using Instance = std::variant<std::monostate, %s>;" % alts)
        o.append("  // The first variant that is set, in member order; monostate when none is.")
        o.append("  Instance GetActualInstance() const {")
        for v in s.variants:
            o.append("    if (%s) return &*%s;" % (v.name, v.name))
        o.append("    return {};")
        o.append("  }")
        o.append("  ::errors::Result<std::string> MarshalJSON() const;")
        o.append("  ::errors::Status UnmarshalJSON(std::string_view text);")
        o.append("};")

    # ---- source ----

    def source(self, file, rel):
        o = []
        o.append("// Generated by tools/apigen from %s. Do not edit." % rel)
        o.append('#include "%s/%s.h"' % (self.subdir, self.stem(file)))
        ops = self.ops_of(file)
        if ops:
            o.append("")
            o.append('#include "apiclient/operation.h"')
            o.append('#include "%s/%s"' % (self.subdir, self.services_header()))
        o.append("")
        o.append("namespace %s {" % self.ns)
        for s in self.ordered(file):
            if isinstance(s, Record):
                self.record_source(s, o)
            elif isinstance(s, OneOf):
                self.oneof_source(s, o)
        for op in ops:
            self.operation_source(op, o)
        o.append("")
        o.append("}  // namespace %s" % self.ns)
        return "\n".join(o) + "\n"

    def record_source(self, s, o):
        R = s.name
        arr = "k%sFields" % R
        o.append("")
        if s.fields:
            o.append("namespace {")
            o.append("constexpr ::apiclient::FieldDesc %s[] = {" % arr)
            for f in s.fields:
                _, storage, _, always = self.plan(f)
                codec = "SealedObjectCodec" if f.sealed_object else "CodecFor"
                o.append("    {%s, &::apiclient::%s<%s>," % (cstr(f.key), codec, storage))
                keeps = ", nullptr, true" if self.null_keeps(s, f) else ""
                o.append("     [](void* r) -> void* { return &static_cast<%s*>(r)->%s; }, %s%s},"
                         % (R, self.member(R, f), "true" if always else "false", keeps))
            o.append("};")
            o.append("}  // namespace")
        o.append("const ::apiclient::RecordDesc& %s::Descriptor() {" % R)
        fields = arr if s.fields else "{}"
        if s.base:
            B = "::%s::%s" % (self.ns, s.base)
            o.append("  static constexpr ::apiclient::RecordDesc d{")
            o.append("      %s, %s, []() -> const ::apiclient::RecordDesc* { return &%s::Descriptor(); },"
                     % (cstr(R), fields, B))
            o.append("      [](void* r) -> void* { return static_cast<%s*>(static_cast<%s*>(r)); }};"
                     % (B, R))
        else:
            o.append("  static constexpr ::apiclient::RecordDesc d{%s, %s};" % (cstr(R), fields))
        o.append("  return d;")
        o.append("}")
        o.append("::errors::Result<::apiclient::AnyMap> %s::ToMap() const {" % R)
        o.append("  return ::apiclient::detail::ToMap(Descriptor(), this);")
        o.append("}")
        o.append("::errors::Result<std::string> %s::MarshalJSON() const {" % R)
        o.append("  return ::apiclient::Marshal(*this);")
        o.append("}")

    def oneof_source(self, s, o):
        R = s.name
        o.append("")
        o.append("namespace {")
        o.append("constexpr ::apiclient::VariantDesc k%sVariants[] = {" % R)
        for v in s.variants:
            o.append("    {%s, &::apiclient::CodecFor<std::optional<%s>>,"
                     % (cstr(v.name), self.cpp(v.type)))
            rec = ("&%s::Descriptor" % self.cpp(v.type)
                   if s.fit_by_keys and v.type.kind == "ref" else "nullptr")
            o.append("     [](void* r) -> void* { return &static_cast<%s*>(r)->%s; }, %s},"
                     % (R, v.name, rec))
        o.append("};")
        if s.table:
            o.append("constexpr ::apiclient::DiscriminatorEntry k%sTable[] = {" % R)
            for value, i in s.table:
                o.append("    {%s, %d}," % (cstr(value), i))
            o.append("};")
        o.append("}  // namespace")
        o.append("const ::apiclient::OneOfDesc& %s::OneOfDescriptor() {" % R)
        o.append("  static constexpr ::apiclient::OneOfDesc d{")
        o.append("      %s, k%sVariants, %s, %s," % (
            cstr(R), R, cstr(s.discriminator) if s.discriminator else "nullptr",
            "k%sTable" % R if s.table else "{}"))
        o.append("      [](void* r) -> std::optional<::apiclient::AnyMap>* {")
        o.append("        return &static_cast<%s*>(r)->Unknown;" % R)
        o.append("      },")
        o.append("      %s};" % ("true" if s.fit_by_keys else "false"))
        o.append("  return d;")
        o.append("}")
        o.append("::errors::Result<std::string> %s::MarshalJSON() const {" % R)
        o.append("  return ::apiclient::Marshal(*this);")
        o.append("}")
        o.append("::errors::Status %s::UnmarshalJSON(std::string_view text) {" % R)
        o.append("  return ::apiclient::Unmarshal(text, *this);")
        o.append("}")

    # ---- operations ----

    def ops_of(self, file):
        return [op for op in self.operations if op.file == file]

    def op_deps(self, op):
        out = []
        for p in op.params + ([op.body] if op.body else []):
            out += p.type.refs()
        if op.result is not None:
            out += op.result.refs()
        out += [rec for _, rec in op.errors]
        return out

    def services_header(self):
        return "services_%s.h" % self.ns.replace("::", "_")

    def result_type(self, op):
        return None if op.result is None else self.cpp(op.result)

    def returns(self, op):
        r = self.result_type(op)
        return "::apiclient::CallResult" if r is None else "::apiclient::OpResult<%s>" % r

    @staticmethod
    def builder(op):
        return "Api%sRequest" % op.name

    def optional_params(self, op):
        return [p for p in op.params if p.where != "path"] + ([op.body] if op.body else [])

    def builder_header(self, op, o):
        B, S = self.builder(op), op.service + "Service"
        o.append("// The request of %s; every setter returns a changed copy." % op.name)
        o.append("struct %s {" % B)
        o.append("  ::ctx::Context ctx;")
        o.append("  const %s* ApiService = nullptr;" % S)
        for p in op.params:
            if p.where == "path":
                o.append("  %s %s{};" % (self.cpp(p.type), p.field))
        for p in self.optional_params(op):
            o.append("  std::optional<%s> %s{};" % (self.cpp(p.type), p.field))
        o.append("")
        for p in self.optional_params(op):
            setter = p.name[0].upper() + p.name[1:]
            o.append("  %s %s(%s v) const {" % (B, setter, self.cpp(p.type)))
            o.append("    %s r = *this;" % B)
            o.append("    r.%s = std::move(v);" % p.field)
            o.append("    return r;")
            o.append("  }")
        o.append("  %s Execute() const;" % self.returns(op))
        o.append("};")

    def path_args(self, op):
        return ", ".join("%s %s" % (self.cpp(p.type), p.field) for p in op.params if p.where == "path")

    def service_decls(self, op, o):
        args = self.path_args(op)
        o.append("  %s %s(const ::ctx::Context& c%s) const;"
                 % (self.builder(op), op.name, ", " + args if args else ""))
        o.append("  %s %sExecute(const %s& r) const;" % (self.returns(op), op.name, self.builder(op)))

    def operation_source(self, op, o):
        B, S = self.builder(op), op.service + "Service"
        args = self.path_args(op)
        paths = [p for p in op.params if p.where == "path"]
        o.append("")
        o.append("%s %s::%s(const ::ctx::Context& c%s) const {"
                 % (B, S, op.name, ", " + args if args else ""))
        o.append("  %s r;" % B)
        o.append("  r.ctx = c;")
        o.append("  r.ApiService = this;")
        for p in paths:
            o.append("  r.%s = std::move(%s);" % (p.field, p.field))
        o.append("  return r;")
        o.append("}")
        o.append("%s %s::Execute() const { return ApiService->%sExecute(*this); }"
                 % (self.returns(op), B, op.name))
        o.append("%s %s::%sExecute(const %s& r) const {" % (self.returns(op), S, op.name, B))
        o.append("  %s out;" % self.returns(op))
        o.append("  std::string path = %s;" % cstr(op.path))
        for p in paths:
            o.append("  ::apiclient::detail::ReplacePlaceholder(path, %s, "
                     "::apiclient::detail::PathEscape(::apiclient::parameterValueToString(r.%s, %s)));"
                     % (cstr(p.key), p.field, cstr(p.name)))
        def check(cond, message):
            o.append("  if (%s) {" % cond)
            o.append("    out.Err = ::apiclient::reportError(%s);" % cstr(message))
            o.append("    return out;")
            o.append("  }")

        for p in op.params + ([op.body] if op.body else []):
            value = "r.%s" % p.field if p.where == "path" else "*r.%s" % p.field
            guard = "" if p.where == "path" else "r.%s && " % p.field
            if p.min_len is not None:
                check("%s::apiclient::strlen(%s) < %d" % (guard, value, p.min_len),
                      "%s must have at least %d elements" % (p.name, p.min_len))
            if p.max_len is not None:
                check("%s::apiclient::strlen(%s) > %d" % (guard, value, p.max_len),
                      "%s must have less than %d elements" % (p.name, p.max_len))
            if p.where != "path" and p.required:
                check("!r.%s" % p.field, "%s is required and must be specified" % p.name)
        o.append("  ::apiclient::QueryParams query;")
        for p in op.params:
            if p.where == "query":
                fmt = "multi" if p.type.kind == "list" else ""
                o.append("  if (r.%s) ::apiclient::parameterAddToHeaderOrQuery(query, %s, *r.%s, %s);"
                         % (p.field, cstr(p.key), p.field, cstr(fmt)))
        o.append("  ::apiclient::HeaderParams headers;")
        ctypes = ["application/json"] if op.body else []
        o.append("  if (std::string v = ::apiclient::selectHeaderContentType({%s}); !v.empty()) "
                 "headers[\"Content-Type\"] = v;" % ", ".join(cstr(t) for t in ctypes))
        o.append("  if (std::string v = ::apiclient::selectHeaderAccept({%s}); !v.empty()) "
                 "headers[\"Accept\"] = v;" % ", ".join(cstr(t) for t in op.accept))
        for p in op.params:
            if p.where == "header":
                o.append("  if (r.%s) ::apiclient::parameterAddToHeaderOrQuery(headers, %s, *r.%s, \"\");"
                         % (p.field, cstr(p.key), p.field))
        o.append("  ::apiclient::RequestBody body;")
        if op.body:
            o.append("  if (r.%s) body = [&r] { return ::apiclient::Marshal(*r.%s); };"
                     % (op.body.field, op.body.field))
        o.append("  ::apiclient::ResultDecoder decode;")
        if op.result is not None:
            if op.result.kind == "string":
                fn = "KeepTextResult" if op.raw_text else "DecodeTextResult"
                o.append("  decode = [&out](std::string_view b) { "
                         "return ::apiclient::detail::%s(b, out.Result); };" % fn)
            else:
                o.append("  decode = [&out](std::string_view b) { "
                         "return ::apiclient::Unmarshal(b, out.Result); };")
        listed = sorted(op.errors)
        if listed:
            o.append("  static constexpr ::apiclient::ListedError kListed[] = {")
            for status, rec in listed:
                o.append("      {%d, %s, &::apiclient::DecodeErrorRecord<::%s::%s>},"
                         % (status, cstr(rec), self.ns, rec))
            o.append("  };")
        o.append("  ::apiclient::CallResult call = ::apiclient::detail::DecodeErrorAnswer(")
        o.append("      common_->client->callAPI(r.ctx, %s, path, %s, body, std::move(headers), "
                 "query, {}, {}, decode)," % (cstr(op.span()), cstr(op.method)))
        wrap = "" if op.refusal_wraps_status else ", false"
        o.append("      %s%s);" % ("kListed" if listed else "{}", wrap))
        if op.result is None:
            o.append("  return call;")
        else:
            if not op.keeps_partial:
                o.append("  if (call.Err) out.Result = {};")
            o.append("  out.Response = std::move(call.Response);")
            o.append("  out.Err = std::move(call.Err);")
            o.append("  return out;")
        o.append("}")

    def services(self):
        """The service types and the Services record that APIClient derives
        from: one handle per service, all pointing at one service record."""
        names = list(self.declared_services)
        names += sorted(({op.service for op in self.operations} | set(self.service_bases))
                        - set(names))
        o = ["// Generated by tools/apigen. Do not edit.", "#pragma once", ""]
        o.append("#include <string>")
        o.append("#include <vector>")
        o.append("")
        o.append('#include "apiclient/op_result.h"')
        o.append('#include "apiclient/service.h"')
        o.append('#include "ctx/ctx.h"')
        for header in sorted({h for h, _ in self.service_bases.values()}):
            o.append('#include "%s"' % header)
        o.append("")
        o.append("namespace %s {" % self.ns)
        # The methods only name their builders, results and path values, so
        # declarations do: whoever calls an operation includes the header of
        # its description file, and a change to one file recompiles only
        # the code that uses it.
        named = set()
        for op in self.operations:
            for p in op.params:
                if p.where == "path":
                    named.update(p.type.refs())
            if op.result is not None:
                named.update(op.result.refs())
        if named:
            o.append("")
            for name in sorted(named):
                key = "class" if isinstance(self.schemas[name], Enumeration) else "struct"
                o.append("%s %s;" % (key, name))
        if self.operations:
            o.append("")
            for op in sorted(self.operations, key=lambda op: op.name):
                o.append("struct %s;" % self.builder(op))
        for svc in names:
            base = self.service_bases.get(svc, (None, "::apiclient::ServiceBase"))[1]
            o.append("")
            o.append("class %sService : public %s {" % (svc, base))
            o.append(" public:")
            o.append("  using %s::%s;" % (base, base.split("::")[-1]))
            for op in self.operations:
                if op.service == svc:
                    self.service_decls(op, o)
            o.append("};")
        o.append("")
        o.append("// One handle per API service, each pointing at the client's one service record.")
        o.append("struct Services {")
        inits = ", ".join("%s(common)" % svc for svc in names)
        if names:
            o.append("  explicit Services(::apiclient::service* common) : %s {}" % inits)
        else:
            o.append("  explicit Services(::apiclient::service*) {}")
        for svc in names:
            o.append("  %sService %s;" % (svc, svc))
        o.append("};")
        o.append("")
        o.append("}  // namespace %s" % self.ns)
        return "\n".join(o) + "\n"


# Constructor parameters are never keywords, nor the record variable.
CXX_KEYWORDS = model.CXX_KEYWORDS | {"r"}


def lower(name):
    """A parameter name from a field name; never a keyword (nor the record
    variable of the constructors)."""
    out = name[0].lower() + name[1:]
    return out + "_" if out in CXX_KEYWORDS else out


def cstr(s):
    out = ['"']
    for ch in s:
        if ch in '"\\':
            out.append("\\" + ch)
        elif 0x20 <= ord(ch) < 0x7F:
            out.append(ch)
        else:
            for b in ch.encode("utf-8"):
                out.append("\\%03o" % b)
    out.append('"')
    return "".join(out)


def write_file(path, text):
    """Writes text to path unless the file already holds it: an output left
    untouched keeps its time stamp, so the build recompiles only what uses
    an output that changed."""
    try:
        with open(path, encoding="utf-8", newline="") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", required=True)
    ap.add_argument("--namespace", required=True)
    ap.add_argument("--subdir", default="apiclient/gen")
    ap.add_argument("--root", default=".", help="paths in comments are relative to this")
    ap.add_argument("--service-base", action="append", default=[],
                    help="SERVICE=HEADER:CLASS: the service derives from a hand-written class")
    ap.add_argument("files", nargs="+")
    args = ap.parse_args(argv)
    try:
        schemas, operations = model.load_all(args.files)
        bases = {}
        for spec in args.service_base:
            svc, _, rest = spec.partition("=")
            header, _, cls = rest.partition(":")
            if not (svc and header and cls):
                raise DescriptionError("--service-base takes SERVICE=HEADER:CLASS, not %r" % spec)
            bases[svc] = (header, cls)
        declared = model.declared_services(args.files)
        model.check_services(operations, declared, bases)
        gen = Gen(schemas, args.namespace, args.subdir, operations, bases, declared)
        stems = {}
        for path in args.files:
            path = os.path.abspath(path)
            stem = gen.stem(path)
            if stem in stems:
                raise DescriptionError("%s and %s would both generate %s.h"
                                       % (stems[stem], path, stem))
            stems[stem] = path
        gen.check_file_cycles(list(stems.values()))
        for stem, path in stems.items():
            rel = os.path.relpath(path, os.path.abspath(args.root))
            base = os.path.join(args.out, args.subdir, stem)
            write_file(base + ".h", gen.header(path, rel))
            write_file(base + ".cpp", gen.source(path, rel))
        write_file(os.path.join(args.out, args.subdir, gen.services_header()),
                   gen.services())
    except DescriptionError as e:
        print("apigen: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
