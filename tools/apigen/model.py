"""Reads the API description (OpenAPI 3.0 YAML with x-vdk- extensions) into
a small model of records, enumerations and one-of records.

The rules of the description are in api/README.md; every rule that this
module enforces is stated there. Errors name the file and the schema so a
transcription mistake is found at build time, not in a test.
"""

import contextlib
import os
import re

import yaml


class DescriptionError(Exception):
    """A rule of api/README.md broken. Messages begin with the file; the line
    of the innermost mapping being checked is added where it is known, so
    the message reads "FILE:LINE: ..." as compilers write theirs."""

    def __init__(self, message):
        super().__init__(message)
        self.line = None

    def __str__(self):
        text = self.args[0]
        if self.line is None:
            return text
        head, sep, rest = text.partition(": ")
        if sep and head.endswith(".yaml"):
            return "%s:%d: %s" % (head, self.line, rest)
        return "line %d: %s" % (self.line, text)


class LineDict(dict):
    """A YAML mapping that knows the line it starts on (1-based) and the
    line of each of its keys."""

    line = None
    key_lines = {}


def line_of(node, key=None):
    if not isinstance(node, LineDict):
        return None
    if key is not None and key in node.key_lines:
        return node.key_lines[key]
    return node.line


@contextlib.contextmanager
def at(node, key=None):
    """Errors raised inside name the line of node (or of its key), unless a
    more precise line was already given."""
    try:
        yield
    except DescriptionError as e:
        if e.line is None:
            e.line = line_of(node, key)
        raise


class _LineLoader(yaml.SafeLoader):
    pass


def _construct_mapping(loader, node):
    data = LineDict()
    data.line = node.start_mark.line + 1
    yield data
    for key, _ in node.value:
        if key.tag == "tag:yaml.org,2002:merge":
            e = DescriptionError("%s: a YAML merge key (<<) is not part of OpenAPI's YAML; "
                                 "write the keys out or use allOf" % loader.name)
            e.line = key.start_mark.line + 1
            raise e
    data.update(loader.construct_mapping(node))
    data.key_lines = {loader.construct_object(k): k.start_mark.line + 1 for k, _ in node.value}


_LineLoader.add_constructor("tag:yaml.org,2002:map", _construct_mapping)


def parse_yaml(path, text):
    loader = _LineLoader(text)
    loader.name = path
    try:
        return loader.get_single_data()
    finally:
        loader.dispose()


# ---- types of fields and variants ----

class Type:
    """kind: string, sealed, int32, int64, bool, time, any, anymap, list, map, ref."""

    def __init__(self, kind, elem=None, ref=None):
        self.kind = kind
        self.elem = elem  # Type, for list and map
        self.ref = ref  # schema name, for ref

    def is_container(self):
        return self.kind in ("list", "map", "anymap")

    def refs(self):
        if self.kind == "ref":
            return [self.ref]
        if self.elem is not None:
            return self.elem.refs()
        return []


PRESENCES = ("required", "optional", "required-nullable", "optional-nullable")


class Field:
    def __init__(self, key, name, type_, presence, absent_map_ok_empty=False,
                 sealed_object=False):
        self.key = key
        self.name = name  # accessor stem: GetName, SetName, ...
        self.type = type_
        self.presence = presence
        # GetXOk of this absent optional map points at an empty map, not null.
        self.absent_map_ok_empty = absent_map_ok_empty
        # A sealed value read back only from its own object form
        # ({"Payload": text}); its accessors take and give the EncryptedString.
        self.sealed_object = sealed_object


class Record:
    kind = "record"

    def __init__(self, name, file, fields, base, constructors, absent_map_ok_empty=False,
                 null_keeps_enum=False):
        self.name = name
        self.file = file
        self.fields = fields
        self.base = base  # schema name or None
        self.constructors = constructors  # subset of ("New", "WithDefaults")
        # GetXOk of an absent optional map points at an empty map, not null.
        self.absent_map_ok_empty = absent_map_ok_empty
        # JSON null read into a required enumeration leaves it as it was
        # instead of storing the empty text.
        self.null_keeps_enum = null_keeps_enum


class Enumeration:
    kind = "enum"

    def __init__(self, name, file, values):
        self.name = name
        self.file = file
        self.values = values


class Variant:
    def __init__(self, name, type_):
        self.name = name  # member name: the record's name, Int32 or String
        self.type = type_


class OneOf:
    kind = "oneof"

    def __init__(self, name, file, variants, discriminator, table, fit_by_keys=False):
        self.fit_by_keys = fit_by_keys  # trial only: fit by keys, not by what the variant writes
        self.name = name
        self.file = file
        self.variants = variants
        self.discriminator = discriminator  # key, or None for trial
        self.table = table  # [(value, variant index)]


class Param:
    def __init__(self, key, where, name, required, type_, min_len, max_len):
        self.key = key  # as sent: path placeholder, query key or header name
        self.where = where  # path, query or header
        # The name the Part gives (messages; the setter is it with a capital)
        # and the builder field, which is the name unless that is a C++
        # keyword or a name the generated code uses itself.
        self.name = name
        self.field = name + "_" if name in BUILDER_RESERVED else name
        self.required = required
        self.type = type_
        self.min_len = min_len
        self.max_len = max_len


class Operation:
    def __init__(self, name, service, method, path, params, body, result, accept, errors, file):
        self.name = name
        self.service = service  # the APIClient field, such as TeamsAPI
        self.method = method  # upper case
        self.path = path
        self.params = params  # in the operation's parameter order
        self.body = body  # Param with where == "body", or None
        self.result = result  # Type (ref, list of ref, string) or None
        self.accept = accept  # content types of the success answers
        self.errors = errors  # [(status, record name)] in the order written
        self.file = file
        # A success answer that fails to decode leaves the record as far as
        # it was read beside the error, instead of an empty one.
        self.keeps_partial = False
        # A text result is the body byte for byte, never the text of a JSON
        # string.
        self.raw_text = False
        # The ErrNonDefaultResponse of a listed refusal wraps the core's
        # status error (else it wraps nothing).
        self.refusal_wraps_status = True
        self.line = None  # of its tags, for messages

    def span(self):
        """The tracing span name: "teamsapi.listServers"."""
        return self.service.lower() + "." + self.name[0].lower() + self.name[1:]


# ---- loading ----

CXX_KEYWORDS = {
    "alignas", "alignof", "and", "and_eq", "asm", "auto", "bitand", "bitor", "bool", "break",
    "case", "catch", "char", "class", "compl", "concept", "const", "consteval", "constexpr",
    "constinit", "const_cast", "continue", "co_await", "co_return", "co_yield", "decltype",
    "default", "delete", "do", "double", "dynamic_cast", "else", "enum", "explicit", "export",
    "extern", "false", "float", "for", "friend", "goto", "if", "inline", "int", "long", "mutable",
    "namespace", "new", "noexcept", "not", "not_eq", "nullptr", "operator", "or", "or_eq",
    "private", "protected", "public", "register", "reinterpret_cast", "requires", "return",
    "short", "signed", "sizeof", "static", "static_assert", "static_cast", "struct", "switch",
    "template", "this", "thread_local", "throw", "true", "try", "typedef", "typeid", "typename",
    "union", "unsigned", "using", "virtual", "void", "volatile", "wchar_t", "while", "xor",
    "xor_eq",
}
# Builder fields may not be keywords, the builder's own members, or the
# names the generated starter gives its context and builder.
BUILDER_RESERVED = CXX_KEYWORDS | {"ctx", "ApiService", "Execute", "c", "r"}

IDENT = re.compile(r"^[A-Za-z][A-Za-z0-9]*$")
CXX_IDENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")


def camel(key):
    """Field name from a JSON key: post_login_url -> PostLoginUrl,
    _type -> Type, reveal-format -> RevealFormat."""
    parts = [p for p in re.split(r"[_\-\s.]+", key) if p]
    name = "".join(p[0].upper() + p[1:] for p in parts)
    if not name or not name[0].isalpha():
        name = "Var" + name
    return name


# Extensions that apply to every record of the file that carries them.
DOCUMENT_EXTENSIONS = ("x-vdk-absent-map-ok", "x-vdk-trial-fit", "x-vdk-null-enum",
                       "x-vdk-partial-result", "x-vdk-refusal-cause", "x-vdk-accept")


def load_files(paths):
    docs = {}
    for p in paths:
        p = os.path.abspath(p)
        with open(p, encoding="utf-8") as f:
            try:
                doc = parse_yaml(p, f.read())
            except yaml.YAMLError as e:
                raise DescriptionError("%s: not valid YAML: %s" % (p, e))
        if not isinstance(doc, dict) or not str(doc.get("openapi", "")).startswith("3.0"):
            raise DescriptionError("%s: not an OpenAPI 3.0 document (openapi: 3.0.x)" % p)
        with at(doc):
            check_document_extensions(p, doc)
        docs[p] = doc
    return docs


# The values each document extension takes; the first is the default.
DOCUMENT_EXTENSION_VALUES = {
    "x-vdk-absent-map-ok": ("absent", "empty"),
    "x-vdk-trial-fit": ("written", "keys"),
    "x-vdk-null-enum": ("empty", "keep"),
    "x-vdk-partial-result": ("keep", "clear"),
    "x-vdk-refusal-cause": ("status", "none"),
    "x-vdk-accept": ("answers", "content-type"),
}


def check_document_extensions(p, doc):
    for k in doc:
        if not str(k).startswith("x-"):
            continue
        if k not in DOCUMENT_EXTENSIONS:
            message = "%s: unsupported key %s" % (p, k)
        elif doc[k] not in DOCUMENT_EXTENSION_VALUES[k]:
            message = "%s: %s is %s" % (p, k, " or ".join(DOCUMENT_EXTENSION_VALUES[k]))
        else:
            continue
        e = DescriptionError(message)
        e.line = line_of(doc, k)
        raise e


class Loader:
    def __init__(self, docs):
        self.docs = docs
        self.schemas = {}  # name -> Record | Enumeration | OneOf
        self.raw = {}  # name -> (file, raw schema)
        for path, doc in docs.items():
            comps = (doc.get("components") or {}).get("schemas") or {}
            for name, raw in comps.items():
                if not IDENT.match(str(name)):
                    with at(comps, name):
                        raise DescriptionError("%s: schema name %r is not an identifier"
                                               % (path, name))
                if name in self.raw:
                    raise DescriptionError("%s: schema %s is also defined in %s"
                                           % (path, name, self.raw[name][0]))
                self.raw[name] = (path, raw)

    def ref_name(self, file, ref):
        """The schema that a $ref names; it must be one of the loaded files."""
        target, _, frag = ref.partition("#")
        m = re.match(r"^/components/schemas/([A-Za-z][A-Za-z0-9]*)$", frag)
        if not m:
            raise DescriptionError("%s: $ref %r must point at #/components/schemas/NAME"
                                   % (file, ref))
        name = m.group(1)
        tfile = file if not target else os.path.normpath(
            os.path.join(os.path.dirname(file), target))
        if tfile not in self.docs:
            raise DescriptionError("%s: $ref %r names a file that is not part of the description"
                                   % (file, ref))
        if name not in self.raw or self.raw[name][0] != tfile:
            raise DescriptionError("%s: $ref %r: no schema %s in %s" % (file, ref, name, tfile))
        return name

    def type_of(self, file, where, s):
        if not isinstance(s, dict):
            raise DescriptionError("%s: %s: schema must be a mapping" % (file, where))
        if "$ref" in s:
            return Type("ref", ref=self.ref_name(file, s["$ref"]))
        t = s.get("type")
        if t == "string":
            if "enum" in s:
                raise DescriptionError("%s: %s: enumerations must be named schemas ($ref)"
                                       % (file, where))
            fmt = s.get("format")
            if fmt == "date-time":
                return Type("time")
            if fmt not in (None, "password", "uri", "email", "uuid", "date"):
                raise DescriptionError("%s: %s: unknown string format %r" % (file, where, fmt))
            return Type("string")
        if t == "integer":
            fmt = s.get("format")
            if fmt not in ("int32", "int64"):
                raise DescriptionError("%s: %s: integers need format int32 or int64"
                                       % (file, where))
            return Type(fmt)
        if t == "boolean":
            return Type("bool")
        if t == "array":
            if "items" not in s:
                raise DescriptionError("%s: %s: array without items" % (file, where))
            return Type("list", elem=self.type_of(file, where + "[]", s["items"]))
        if t == "object":
            if s.get("properties"):
                raise DescriptionError("%s: %s: nested objects must be named schemas ($ref)"
                                       % (file, where))
            ap = s.get("additionalProperties", True)
            if ap is True or ap == {}:
                return Type("anymap")
            return Type("map", elem=self.type_of(file, where + "{}", ap))
        if t is None and not s:
            return Type("any")
        raise DescriptionError("%s: %s: unsupported schema %r" % (file, where, s))

    def field(self, file, rname, key, s, required):
        where = "%s.%s" % (rname, key)
        if not isinstance(s, dict):
            raise DescriptionError("%s: %s: property must be a mapping" % (file, where))
        allowed = {"$ref", "type", "format", "items", "additionalProperties", "nullable", "enum",
                   "properties", "allOf",
                   "description", "x-vdk-name", "x-vdk-sealed", "x-vdk-absent-map-ok"}
        for k in s:
            if k not in allowed:
                raise DescriptionError("%s: %s: unsupported key %s" % (file, where, k))
        if "$ref" in s and "nullable" in s:
            # OpenAPI 3.0 ignores every key beside a $ref.
            raise DescriptionError("%s: %s: nullable beside $ref is lost to OpenAPI readers; "
                                   "write nullable: true, allOf: [{$ref: ...}]" % (file, where))
        if "allOf" in s:
            parts = s["allOf"]
            if (not isinstance(parts, list) or len(parts) != 1 or not isinstance(parts[0], dict)
                    or list(parts[0]) != ["$ref"] or "$ref" in s or "type" in s):
                raise DescriptionError("%s: %s: a property's allOf is [{$ref: ...}] alone, "
                                       "for a nullable reference" % (file, where))
            s = dict(s)
            s["$ref"] = parts[0]["$ref"]
        type_ = self.type_of(file, where, {k: v for k, v in s.items()
                                           if k in ("$ref", "type", "format", "items",
                                                    "additionalProperties", "enum",
                                                    "properties")})
        nullable = bool(s.get("nullable", False))
        presence = ("required" if required else "optional") + ("-nullable" if nullable else "")
        sealed_object = False
        if "x-vdk-sealed" in s:
            if (s["x-vdk-sealed"] not in (True, "object") or type_.kind != "string"
                    or "format" in s):
                raise DescriptionError("%s: %s: x-vdk-sealed is true or object, on a plain string"
                                       % (file, where))
            sealed_object = s["x-vdk-sealed"] == "object"
            if presence not in ("optional", "required"):
                raise DescriptionError("%s: %s: a sealed value is not nullable"
                                       % (file, where))
            type_ = Type("sealed")
        empty_ok = False
        if "x-vdk-absent-map-ok" in s:
            if s["x-vdk-absent-map-ok"] != "empty":
                raise DescriptionError("%s: %s: x-vdk-absent-map-ok on a property is empty"
                                       % (file, where))
            if type_.kind not in ("map", "anymap") or presence != "optional":
                raise DescriptionError("%s: %s: x-vdk-absent-map-ok is for optional maps"
                                       % (file, where))
            empty_ok = True
        name = s.get("x-vdk-name") or camel(key)
        if not IDENT.match(name):
            raise DescriptionError("%s: %s: x-vdk-name %r is not an identifier" % (file, where, name))
        return Field(key, name, type_, presence, empty_ok, sealed_object)

    def build(self):
        for name, (file, raw) in self.raw.items():
            with at(raw):
                self.schemas[name] = self.build_one(name, file, raw)
        self.check()
        return self.schemas

    def build_one(self, name, file, raw):
        if not isinstance(raw, dict):
            raise DescriptionError("%s: %s: schema must be a mapping" % (file, name))
        known = {"type", "properties", "required", "description", "enum", "oneOf", "allOf",
                 "discriminator", "additionalProperties", "title",
                 "x-vdk-constructors", "x-vdk-discriminator-table", "x-vdk-trial-fit"}
        for k in raw:
            if k not in known:
                raise DescriptionError("%s: %s: unsupported key %s" % (file, name, k))
        if "enum" in raw:
            values = raw["enum"]
            if raw.get("type") != "string" or not isinstance(values, list):
                raise DescriptionError("%s: %s: enumerations are type string with an enum list"
                                       % (file, name))
            for v in values:
                if not isinstance(v, str):
                    raise DescriptionError("%s: %s: enum value %r is not text (quote it)"
                                           % (file, name, v))
            if len(set(values)) != len(values):
                raise DescriptionError("%s: %s: enum values repeat" % (file, name))
            return Enumeration(name, file, values)
        if "oneOf" in raw:
            return self.build_oneof(name, file, raw)
        return self.build_record(name, file, raw)

    def build_record(self, name, file, raw):
        base = None
        body = raw
        if "allOf" in raw:
            parts = raw["allOf"]
            if (not isinstance(parts, list) or len(parts) != 2 or "$ref" not in parts[0]
                    or "$ref" in parts[1]):
                raise DescriptionError("%s: %s: allOf must be [{$ref: Base}, {own properties}]"
                                       % (file, name))
            base = self.ref_name(file, parts[0]["$ref"])
            body = parts[1]
        if body.get("type", "object") != "object":
            raise DescriptionError("%s: %s: a record is type object" % (file, name))
        props = body.get("properties") or {}
        required = body.get("required") or []
        for r in required:
            if r not in props:
                raise DescriptionError("%s: %s: required key %r is not a property" % (file, name, r))
        fields = []
        for k, s in props.items():
            with at(props, k):
                fields.append(self.field(file, name, str(k), s, k in required))
        seen = {}
        for f in fields:
            if f.name in seen:
                raise DescriptionError("%s: %s: keys %r and %r both make the field name %s; "
                                       "give one an x-vdk-name" % (file, name, seen[f.name], f.key,
                                                                   f.name))
            seen[f.name] = f.key
        cons = raw.get("x-vdk-constructors") or []
        for c in cons:
            if c not in ("New", "WithDefaults"):
                raise DescriptionError("%s: %s: x-vdk-constructors takes New and WithDefaults"
                                       % (file, name))
        empty_ok = self.docs[file].get("x-vdk-absent-map-ok") == "empty"
        keeps = self.docs[file].get("x-vdk-null-enum") == "keep"
        return Record(name, file, fields, base, cons, empty_ok, keeps)

    def build_oneof(self, name, file, raw):
        variants = []
        for i, s in enumerate(raw["oneOf"]):
            t = self.type_of(file, "%s.oneOf[%d]" % (name, i), s)
            if t.kind == "ref":
                vname = t.ref
            elif t.kind == "int32":
                vname = "Int32"
            elif t.kind == "string":
                vname = "String"
            else:
                raise DescriptionError("%s: %s: a variant is a record, int32 or string" % (file, name))
            if any(v.name == vname for v in variants):
                raise DescriptionError("%s: %s: variant %s repeats" % (file, name, vname))
            variants.append(Variant(vname, t))
        disc = raw.get("discriminator")
        if disc is not None and "x-vdk-trial-fit" in raw:
            raise DescriptionError("%s: %s: x-vdk-trial-fit is for one-ofs without a discriminator"
                                   % (file, name))
        if disc is None:
            if "x-vdk-discriminator-table" in raw:
                raise DescriptionError("%s: %s: a discriminator table without a discriminator"
                                       % (file, name))
            # The one-of's own rule, else its document's.
            fit = raw.get("x-vdk-trial-fit", self.docs[file].get("x-vdk-trial-fit", "written"))
            if fit not in ("written", "keys"):
                raise DescriptionError("%s: %s: x-vdk-trial-fit is written or keys" % (file, name))
            return OneOf(name, file, variants, None, [], fit == "keys")
        key = disc.get("propertyName")
        if not key:
            raise DescriptionError("%s: %s: discriminator needs propertyName" % (file, name))
        index = {v.name: i for i, v in enumerate(variants)}
        table = []
        if "x-vdk-discriminator-table" in raw:
            for entry in raw["x-vdk-discriminator-table"]:
                if not (isinstance(entry, list) and len(entry) == 2):
                    raise DescriptionError("%s: %s: discriminator table entries are [value, Variant]"
                                           % (file, name))
                table.append((str(entry[0]), entry[1]))
        else:
            for v in variants:
                if v.type.kind == "ref":
                    table.append((v.name, v.name))
            for value, ref in (disc.get("mapping") or {}).items():
                table.append((str(value), self.ref_name(file, ref)))
        out = []
        for value, vname in table:
            if vname not in index:
                raise DescriptionError("%s: %s: discriminator value %r names %s, not a variant"
                                       % (file, name, value, vname))
            out.append((value, index[vname]))
        return OneOf(name, file, variants, key, out)

    def check(self):
        for s in self.schemas.values():
            if isinstance(s, Record):
                if s.base is not None and not isinstance(self.schemas[s.base], Record):
                    raise DescriptionError("%s: %s: base %s is not a record" % (s.file, s.name, s.base))


METHODS = ("get", "put", "post", "patch", "delete", "head")
SERVICE = re.compile(r"^[A-Z][A-Za-z]*API$")


def lower_camel(key):
    name = camel(key)
    return name[0].lower() + name[1:]


class OperationLoader:
    """Reads and checks the operations under paths. Nothing is generated from
    them yet; checking them now keeps transcriptions honest."""

    def __init__(self, loader):
        self.loader = loader
        self.ops = {}

    def build(self):
        for file, doc in self.loader.docs.items():
            paths = doc.get("paths") or {}
            if not isinstance(paths, dict):
                raise DescriptionError("%s: paths must be a mapping" % file)
            for path, item in paths.items():
                if not str(path).startswith("/") or not isinstance(item, dict):
                    raise DescriptionError("%s: %r: paths start with / and hold operations"
                                           % (file, path))
                for method, raw in item.items():
                    if method not in METHODS:
                        raise DescriptionError("%s: %s: unsupported key %s" % (file, path, method))
                    with at(item, method):
                        op = self.operation(file, str(path), method, raw)
                    if op.name in self.ops:
                        raise DescriptionError("%s: operation %s is also defined in %s"
                                               % (file, op.name, self.ops[op.name].file))
                    self.ops[op.name] = op
        return self.ops

    def operation(self, file, path, method, raw):
        where = "%s %s" % (method.upper(), path)
        allowed = {"operationId", "tags", "summary", "description", "parameters",
                   "requestBody", "responses", "x-vdk-text-result", "x-vdk-partial-result",
                   "x-vdk-refusal-cause"}
        for k in raw:
            if k not in allowed:
                raise DescriptionError("%s: %s: unsupported key %s" % (file, where, k))
        name = raw.get("operationId")
        if not isinstance(name, str) or not IDENT.match(name):
            raise DescriptionError("%s: %s: operationId must be the operation's name" % (file, where))
        where = "%s (%s)" % (name, where)
        tags = raw.get("tags")
        if not (isinstance(tags, list) and len(tags) == 1 and SERVICE.match(str(tags[0]))):
            raise DescriptionError("%s: %s: tags must be [the service field, such as TeamsAPI]"
                                   % (file, where))
        params = []
        for p in raw.get("parameters") or []:
            with at(p):
                params.append(self.param(file, where, p))
        keys = [(p.where, p.key) for p in params]
        if len(set(keys)) != len(keys):
            raise DescriptionError("%s: %s: a parameter repeats" % (file, where))
        placeholders = re.findall(r"\{([^}]*)\}", path)
        in_path = [p.key for p in params if p.where == "path"]
        if sorted(set(placeholders)) != sorted(in_path):
            raise DescriptionError("%s: %s: path parameters %s do not match the placeholders %s"
                                   % (file, where, in_path, placeholders))
        body = None
        if "requestBody" in raw:
            with at(raw, "requestBody"):
                body = self.body(file, where, raw["requestBody"])
        fields = [p.field for p in params] + ([body.field] if body else [])
        if len(set(fields)) != len(fields):
            raise DescriptionError("%s: %s: two parameters make one builder field; use x-vdk-name"
                                   % (file, where))
        with at(raw, "responses"):
            result, accept, errors = self.responses(file, where, raw.get("responses"))
        op = Operation(name, tags[0], method.upper(), path, params, body, result, accept,
                       errors, file)
        op.line = line_of(raw, "tags")
        # The operation's own setting, else its document's.
        partial = raw.get("x-vdk-partial-result",
                          self.loader.docs[file].get("x-vdk-partial-result", "keep"))
        if partial not in ("clear", "keep"):
            raise DescriptionError("%s: %s: x-vdk-partial-result is keep or clear" % (file, where))
        op.keeps_partial = partial == "keep"
        cause = raw.get("x-vdk-refusal-cause",
                        self.loader.docs[file].get("x-vdk-refusal-cause", "status"))
        if cause not in ("status", "none"):
            raise DescriptionError("%s: %s: x-vdk-refusal-cause is status or none" % (file, where))
        op.refusal_wraps_status = cause == "status"
        # Where the operation's own Part has the core copy a JSON
        # Content-Type into a missing Accept, an operation with a body that
        # names no answer type accepts what it sends.
        if (not accept and body is not None
                and self.loader.docs[file].get("x-vdk-accept", "answers") == "content-type"):
            op.accept = ["application/json"]
        if "x-vdk-text-result" in raw:
            if raw["x-vdk-text-result"] not in ("raw", "json-string"):
                raise DescriptionError("%s: %s: x-vdk-text-result is raw or json-string"
                                       % (file, where))
            if result is None or result.kind != "string":
                raise DescriptionError("%s: %s: x-vdk-text-result is for a text result"
                                       % (file, where))
            op.raw_text = raw["x-vdk-text-result"] == "raw"
        return op

    def param(self, file, where, p):
        if not isinstance(p, dict):
            raise DescriptionError("%s: %s: a parameter must be a mapping" % (file, where))
        for k in p:
            if k not in ("name", "in", "required", "schema", "description", "x-vdk-name"):
                raise DescriptionError("%s: %s: parameter: unsupported key %s" % (file, where, k))
        key, kind = p.get("name"), p.get("in")
        if not isinstance(key, str) or kind not in ("path", "query", "header"):
            raise DescriptionError("%s: %s: parameters need name and in (path, query, header)"
                                   % (file, where))
        pwhere = "%s parameter %s" % (where, key)
        required = bool(p.get("required", False))
        if kind == "path" and not required:
            raise DescriptionError("%s: %s: path parameters are required" % (file, pwhere))
        schema = dict(p.get("schema") or {})
        min_len = schema.pop("minLength", None)
        max_len = schema.pop("maxLength", None)
        type_ = self.loader.type_of(file, pwhere, schema)
        scalar = ("string", "int32", "int64", "bool")
        ok = type_.kind in scalar or (type_.kind == "ref" and isinstance(
            self.loader.schemas.get(type_.ref), Enumeration))
        if type_.kind == "list" and kind == "query":
            e = type_.elem
            ok = e.kind in scalar or (e.kind == "ref" and isinstance(
                self.loader.schemas.get(e.ref), Enumeration))
        is_enum = type_.kind == "ref" and isinstance(self.loader.schemas.get(type_.ref), Enumeration)
        if not ok or (kind == "path" and type_.kind != "string" and not is_enum):
            raise DescriptionError("%s: %s: unsupported parameter type" % (file, pwhere))
        if (min_len is not None or max_len is not None) and type_.kind != "string":
            raise DescriptionError("%s: %s: length bounds are for text" % (file, pwhere))
        field = p.get("x-vdk-name") or lower_camel(key)
        if not CXX_IDENT.match(field):
            raise DescriptionError("%s: %s: %r is no field name" % (file, pwhere, field))
        return Param(key, kind, field, required, type_, min_len, max_len)

    def body(self, file, where, b):
        for k in b:
            if k not in ("required", "content", "description", "x-vdk-name"):
                raise DescriptionError("%s: %s: requestBody: unsupported key %s" % (file, where, k))
        content = b.get("content") or {}
        if list(content) != ["application/json"]:
            raise DescriptionError("%s: %s: a body is application/json" % (file, where))
        type_ = self.loader.type_of(file, where + " body", content["application/json"].get("schema"))
        # A record, or a list of records sent as a JSON array.
        elem = type_.elem if type_.kind == "list" else type_
        if elem.kind != "ref":
            raise DescriptionError("%s: %s: a body is a $ref to a record or a list of them"
                                   % (file, where))
        field = b.get("x-vdk-name") or lower_camel(elem.ref)
        if not CXX_IDENT.match(field):
            raise DescriptionError("%s: %s: %r is no field name" % (file, where, field))
        return Param(elem.ref, "body", field, bool(b.get("required", False)), type_, None, None)

    def responses(self, file, where, responses):
        if not isinstance(responses, dict) or not responses:
            raise DescriptionError("%s: %s: responses are required" % (file, where))
        result, accept, errors, error_types = None, [], [], []
        for status, r in responses.items():
            with at(responses, status):
                result = self.response(file, where, str(status), r or {}, result, accept,
                                       errors, error_types)
        # The answers an operation may decode: its results, then its error records.
        accept += [t for t in dict.fromkeys(error_types) if t not in accept]
        return result, accept, errors

    def response(self, file, where, status, r, result, accept, errors, error_types):
        """Checks one response and adds what it says; returns the result type."""
        if not re.match(r"^[1-5][0-9][0-9]$", status):
            raise DescriptionError("%s: %s: response %s: statuses are three digits"
                                   % (file, where, status))
        for k in r:
            if k not in ("description", "content"):
                raise DescriptionError("%s: %s: response %s: unsupported key %s"
                                       % (file, where, status, k))
        content = r.get("content") or {}
        if status.startswith("2") or status.startswith("3"):
            for ctype, media in content.items():
                if ctype not in accept:
                    accept.append(ctype)
                t = self.loader.type_of(file, "%s response %s" % (where, status),
                                        (media or {}).get("schema") or {})
                if not (t.kind in ("ref", "string") or
                        (t.kind == "list" and t.elem.kind == "ref")):
                    raise DescriptionError("%s: %s: a result is a record, a list of records "
                                           "or text" % (file, where))
                if ctype == "application/json" or result is None:
                    result = t
            return result
        if not content:
            raise DescriptionError("%s: %s: error status %s needs its record"
                                   % (file, where, status))
        if list(content) != ["application/json"]:
            raise DescriptionError("%s: %s: error records are application/json"
                                   % (file, where))
        t = self.loader.type_of(file, "%s response %s" % (where, status),
                                content["application/json"].get("schema"))
        if t.kind != "ref" or not isinstance(self.loader.schemas.get(t.ref), Record):
            raise DescriptionError("%s: %s: error status %s names no record"
                                   % (file, where, status))
        errors.append((int(status), t.ref))
        error_types.append("application/json")
        return result


def load(paths):
    loader = Loader(load_files(paths))
    return loader.build()


def load_all(paths):
    """The records and the operations of the description."""
    loader = Loader(load_files(paths))
    schemas = loader.build()
    return schemas, OperationLoader(loader).build()


def declared_services(paths):
    """The services that documents list in their top-level tags, in order:
    the APIClient has a handle for each, with or without operations."""
    out = []
    for path, doc in load_files(paths).items():
        tags = doc.get("tags") or []
        if not isinstance(tags, list):
            raise DescriptionError("%s: tags must be a list of {name: Service}" % path)
        for t in tags:
            name = t.get("name") if isinstance(t, dict) else None
            if not isinstance(name, str) or not SERVICE.match(name):
                raise DescriptionError("%s: tag %r: a service name such as TeamsAPI" % (path, t))
            if name not in out:
                out.append(name)
    return out


def check_services(operations, declared, hand_written=()):
    """Every operation names a service of the list: a tag that names none
    is a misspelling, which would otherwise make a new, empty service."""
    known = set(declared) | set(hand_written)
    for op in operations.values():
        if op.service not in known:
            e = DescriptionError("%s: %s: tag %s is not a service of the service list (the "
                                 "top-level tags)" % (op.file, op.name, op.service))
            e.line = op.line
            raise e
