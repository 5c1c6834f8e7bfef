"""Tests of the description rules that the generator enforces: a
transcription mistake must stop the build with a message that names it."""

import contextlib
import io
import os
import sys
import tempfile
import textwrap
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import apigen  # noqa: E402
import model  # noqa: E402


def doc(schemas):
    return "openapi: 3.0.3\ninfo: {title: t, version: '1'}\npaths: {}\ncomponents:\n  schemas:\n" + \
        textwrap.indent(textwrap.dedent(schemas), "    ")


class DescriptionTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def write(self, name, text):
        path = os.path.join(self.dir.name, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def generate(self, files):
        out = os.path.join(self.dir.name, "out")
        return apigen.main(["--out", out, "--namespace", "ns"] + files), out

    def test_refused_descriptions(self):
        cases = [
            ("R: {type: object, properties: {n: {type: integer}}}", "integers need format"),
            ("R: {type: object, properties: {n: {type: number, format: double}}}",
             "unsupported schema"),
            ("R: {type: object, properties: {c: {type: string, enum: [a]}}}",
             "enumerations must be named"),
            ("R: {type: object, properties: {o: {type: object, properties: {a: {type: string}}}}}",
             "nested objects must be named"),
            ("E: {type: string, enum: [on, b]}", "enum value True is not text"),
            ("E: {type: string, enum: [a, a]}", "enum values repeat"),
            ("R: {type: object, required: [x], properties: {a: {type: string}}}",
             "required key 'x' is not a property"),
            ("R: {type: object, properties: {a_b: {type: string}, a-b: {type: string}}}",
             "both make the field name AB"),
            ("R: {type: object, properties: {a: {type: string, readOnly: true}}}",
             "unsupported key readOnly"),
            ("R: {type: object, properties: {a: {type: string, x-vdk-other: 1}}}",
             "unsupported key x-vdk-other"),
            ("R: {type: object, x-vdk-constructors: [Make]}", "x-vdk-constructors takes"),
            ("R: {type: object, properties: {a: {$ref: '#/components/schemas/Nope'}}}",
             "no schema Nope"),
            ("R: {type: object, properties: {a: {$ref: 'other.yaml#/components/schemas/A'}}}",
             "not part of the description"),
            ("R: {type: object, properties: {a: {$ref: '#/definitions/A'}}}",
             "must point at #/components/schemas/NAME"),
            ("R: {type: object, required: [a], properties: {a: {$ref: '#/components/schemas/R'}}}",
             "refers to itself"),
            ("""\
             A: {type: object, properties: {b: {$ref: '#/components/schemas/B'}}}
             B: {type: object, properties: {a: {$ref: '#/components/schemas/A'}}}
             """, "refers to itself through records held by value"),
            ("""\
             V: {type: object}
             O:
               oneOf: [{$ref: '#/components/schemas/V'}]
               discriminator: {propertyName: t, mapping: {v: '#/components/schemas/R'}}
             R: {type: object}
             """, "names R, not a variant"),
            ("""\
             V: {type: object}
             O:
               oneOf: [{$ref: '#/components/schemas/V'}]
               x-vdk-discriminator-table: [[v, V]]
             """, "without a discriminator"),
            ("O: {oneOf: [{type: boolean}]}", "a variant is a record, int32 or string"),
            ("R: {type: object, properties: {s: {type: integer, format: int32, x-vdk-sealed: true}}}",
             "x-vdk-sealed is true or object, on a plain string"),
            ("R: {type: object, properties: {s: {type: string, format: uri, x-vdk-sealed: true}}}",
             "x-vdk-sealed is true or object, on a plain string"),
            ("R: {type: object, properties: {s: {type: string, x-vdk-sealed: text}}}",
             "x-vdk-sealed is true or object, on a plain string"),
            ("R: {type: object, properties: {s: {type: string, nullable: true, "
             "x-vdk-sealed: object}}}", "a sealed value is not nullable"),
            ("R: {type: object, properties: {s: {type: string, nullable: true, "
             "x-vdk-sealed: true}}}", "a sealed value is not nullable"),
            ("R: {type: object, properties: {m: {type: object, x-vdk-absent-map-ok: absent}}}",
             "x-vdk-absent-map-ok on a property is empty"),
            ("R: {type: object, properties: {l: {type: array, items: {type: string}, "
             "x-vdk-absent-map-ok: empty}}}", "x-vdk-absent-map-ok is for optional maps"),
            ("R: {type: object, required: [m], properties: {m: {type: object, "
             "x-vdk-absent-map-ok: empty}}}", "x-vdk-absent-map-ok is for optional maps"),
            # A nullable optional map is held as an optional list is: never
            # null, so there is no absent-or-null map to answer.
            ("R: {type: object, properties: {m: {type: object, nullable: true, "
             "x-vdk-absent-map-ok: empty}}}", "x-vdk-absent-map-ok is for optional maps"),
        ]
        for schemas, message in cases:
            with self.subTest(schemas=schemas):
                path = self.write("a.yaml", doc(schemas))
                with self.assertRaises(model.DescriptionError) as cm:
                    gen = apigen.Gen(model.load([path]), "ns", "gen")
                    gen.header(os.path.abspath(path), "a.yaml")
                self.assertIn(message, str(cm.exception))

    def test_messages_name_the_line(self):
        cases = [
            # the property's line
            ("R:\n  type: object\n  properties:\n    a: {type: string}\n"
             "    n: {type: integer}\n", 10, "R.n: integers need format"),
            # the schema's line when the fault is the schema's own
            ("E: {type: string, enum: [a, a]}\n", 6, "E: enum values repeat"),
            ("R:\n  type: object\n  properties:\n    a: &a {type: string}\n"
             "    b:\n      <<: *a\n", 11, "a YAML merge key (<<)"),
            ("R:\n  type: object\n  properties:\n"
             "    a: {$ref: '#/components/schemas/R', nullable: true}\n", 9,
             "nullable beside $ref"),
        ]
        for schemas, line, message in cases:
            with self.subTest(message=message):
                path = self.write("a.yaml", doc(schemas))
                with self.assertRaises(model.DescriptionError) as cm:
                    model.load([path])
                self.assertIn("a.yaml:%d: " % line, str(cm.exception))
                self.assertIn(message, str(cm.exception))
        # The OpenAPI 3.0 way of a nullable reference.
        path = self.write("a.yaml", doc("""\
            I: {type: object}
            R:
              type: object
              properties:
                i: {nullable: true, allOf: [{$ref: '#/components/schemas/I'}]}
            """))
        field = model.load([path])["R"].fields[0]
        self.assertEqual((field.presence, field.type.ref), ("optional-nullable", "I"))

    def test_refused_document_extensions(self):
        for head, message in [("x-vdk-other: 1", "unsupported key x-vdk-other"),
                              ("x-vdk-absent-map-ok: null", "x-vdk-absent-map-ok is absent or empty"),
                              ("x-vdk-trial-fit: guess", "x-vdk-trial-fit is written or keys"),
                              ("x-vdk-null-enum: skip", "x-vdk-null-enum is empty or keep"),
                              ("x-vdk-partial-result: some",
                               "x-vdk-partial-result is keep or clear"),
                              ("x-vdk-refusal-cause: error",
                               "x-vdk-refusal-cause is status or none"),
                              ("x-vdk-accept: all", "x-vdk-accept is answers or content-type")]:
            with self.subTest(head=head):
                path = self.write("a.yaml", head + "\n" + doc("R: {type: object}"))
                with self.assertRaises(model.DescriptionError) as cm:
                    model.load([path])
                self.assertIn(message, str(cm.exception))

    def test_files_that_refer_to_each_other_are_refused(self):
        a = self.write("a.yaml", doc("A: {type: object, properties: "
                                     "{b: {$ref: 'b.yaml#/components/schemas/B'}}}"))
        b = self.write("b.yaml", doc("B: {type: object, properties: "
                                     "{a: {type: array, items: {$ref: 'a.yaml#/components/schemas/A'}}}}"))
        rc, _ = self.generate([a, b])
        self.assertEqual(rc, 1)

    def test_names_and_generated_files(self):
        a = self.write("a.yaml", doc("""\
            Roles:
              type: object
              properties:
                roles: {type: string}
                post_login_url: {type: string}
                _type: {type: string}
                ssh_hop: {type: string, x-vdk-name: SSHHop}
                default: {type: string}
                r: {type: string}
              required: [default, r]
              x-vdk-constructors: [New]
            """))
        rc, out = self.generate([a])
        self.assertEqual(rc, 0)
        with open(os.path.join(out, "apiclient/gen/a.h"), encoding="utf-8") as f:
            header = f.read()
        # A member named like its record is renamed; its accessors are not.
        self.assertIn("std::optional<std::string> Roles_{};", header)
        self.assertIn("GetRoles()", header)
        for name in ("GetPostLoginUrl()", "GetType()", "GetSSHHop()"):
            self.assertIn(name, header)
        # Constructor parameters are never keywords.
        self.assertIn("NewRoles(std::string default_, std::string r_)", header)
        self.assertTrue(os.path.exists(os.path.join(out, "apiclient/gen/a.cpp")))

    def test_null_keeps_only_required_enumerations(self):
        a = self.write("a.yaml", "x-vdk-null-enum: keep\n" + doc("""\
            K: {type: string, enum: [a]}
            R:
              type: object
              required: [req_kind, text]
              properties:
                req_kind: {$ref: '#/components/schemas/K'}
                opt_kind: {$ref: '#/components/schemas/K'}
                text: {type: string}
            """))
        rc, out = self.generate([a])
        self.assertEqual(rc, 0)
        with open(os.path.join(out, "apiclient/gen/a.cpp"), encoding="utf-8") as f:
            source = f.read()
        self.assertEqual(source.count(", nullptr, true}"), 1)
        self.assertIn("->ReqKind; }, true, nullptr, true}", source)


SERVICE = """\
openapi: 3.0.3
info: {title: t, version: '1'}
paths:
  /v1/teams/{team_name}/servers/{id}:
    post:
      operationId: IssueThing
      tags: [TeamsAPI]
      parameters:
        - {name: team_name, in: path, required: true, schema: {type: string, minLength: 1, maxLength: 255}}
        - {name: id, in: path, required: true, schema: {type: string}, x-vdk-name: serverId}
        - {name: AdServers, in: query, schema: {type: boolean}}
        - {name: kinds, in: query, schema: {type: array, items: {$ref: '#/components/schemas/Kind'}}}
        - {name: If-Match, in: header, required: true, schema: {type: string}}
      requestBody:
        required: true
        content:
          application/json:
            schema: {$ref: '#/components/schemas/IssueRequest'}
      responses:
        '200':
          content:
            application/json:
              schema: {type: array, items: {$ref: '#/components/schemas/IssueRequest'}}
        '404':
          content:
            application/json:
              schema: {$ref: '#/components/schemas/Missing'}
components:
  schemas:
    Kind: {type: string, enum: [a]}
    IssueRequest: {type: object}
    Missing: {type: object}
"""


class OperationTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def load(self, text):
        path = os.path.join(self.dir.name, "s.yaml")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return model.load_all([path])[1]

    def test_a_partly_read_result_is_cleared_only_where_the_description_asks(self):
        own = "      operationId: IssueThing\n"
        for head, setting, kept in [("", "", True), ("x-vdk-partial-result: clear\n", "", False),
                                    ("", "clear", False),
                                    ("x-vdk-partial-result: clear\n", "keep", True)]:
            with self.subTest(head=head, setting=setting):
                text = head + SERVICE
                if setting:
                    text = text.replace(own, own + "      x-vdk-partial-result: %s\n" % setting)
                op = self.load(text)["IssueThing"]
                self.assertEqual(op.keeps_partial, kept)
                gen = apigen.Gen({}, "ns", "gen", {"IssueThing": op})
                o = []
                gen.operation_source(op, o)
                self.assertEqual("  if (call.Err) out.Result = {};" in o, not kept)

    def test_a_one_of_may_choose_its_own_trial_rule(self):
        head = "openapi: 3.0.3\ninfo: {title: t, version: '1'}\nx-vdk-trial-fit: keys\npaths: {}\n"
        body = """components:
  schemas:
    V: {type: object, properties: {a: {type: string}}}
    W: {type: object, properties: {b: {type: string}}}
    ByKeys: {oneOf: [{$ref: '#/components/schemas/V'}, {$ref: '#/components/schemas/W'}]}
    Written:
      oneOf: [{$ref: '#/components/schemas/V'}, {$ref: '#/components/schemas/W'}]
      x-vdk-trial-fit: written
"""
        def write(name, text):
            path = os.path.join(self.dir.name, name)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
            return path

        path = write("f.yaml", head + body)
        schemas = model.load([path])
        self.assertTrue(schemas["ByKeys"].fit_by_keys)
        self.assertFalse(schemas["Written"].fit_by_keys)
        for bad, message in [("x-vdk-trial-fit: guess", "x-vdk-trial-fit is written or keys"),
                             ("x-vdk-trial-fit: keys\n      discriminator: {propertyName: t}",
                              "for one-ofs without a discriminator")]:
            with self.subTest(bad=bad):
                path = write("g.yaml", head + body.replace("x-vdk-trial-fit: written", bad))
                with self.assertRaises(model.DescriptionError) as cm:
                    model.load([path])
                self.assertIn(message, str(cm.exception))

    def test_an_operation_as_transcribed(self):
        op = self.load(SERVICE)["IssueThing"]
        self.assertEqual(op.span(), "teamsapi.issueThing")
        self.assertEqual(op.method, "POST")
        self.assertEqual([(p.where, p.key, p.field) for p in op.params],
                         [("path", "team_name", "teamName"), ("path", "id", "serverId"),
                          ("query", "AdServers", "adServers"), ("query", "kinds", "kinds"),
                          ("header", "If-Match", "ifMatch")])
        self.assertEqual((op.params[0].min_len, op.params[0].max_len), (1, 255))
        self.assertEqual((op.body.field, op.body.required), ("issueRequest", True))
        self.assertEqual((op.result.kind, op.result.elem.ref), ("list", "IssueRequest"))
        self.assertEqual(op.accept, ["application/json"])
        self.assertEqual(op.errors, [(404, "Missing")])
        # A list of records is a body too, sent as a JSON array and named
        # after its element record.
        listed = self.load(SERVICE.replace(
            "schema: {$ref: '#/components/schemas/IssueRequest'}",
            "schema: {type: array, items: {$ref: '#/components/schemas/IssueRequest'}}", 1))
        body = listed["IssueThing"].body
        self.assertEqual((body.field, body.type.kind, body.type.elem.ref),
                         ("issueRequest", "list", "IssueRequest"))

    def test_accept_of_an_operation_without_answer_types(self):
        # No result and no listed error: no answer type at all.
        bare = SERVICE.replace("""        '200':
          content:
            application/json:
              schema: {type: array, items: {$ref: '#/components/schemas/IssueRequest'}}
        '404':
          content:
            application/json:
              schema: {$ref: '#/components/schemas/Missing'}
""", "        '204': {description: No Content}\n")
        self.assertNotEqual(bare, SERVICE)
        self.assertEqual(self.load(bare)["IssueThing"].accept, [])
        copied = self.load("x-vdk-accept: content-type\n" + bare)["IssueThing"]
        self.assertEqual(copied.accept, ["application/json"])
        # Without a body there is no Content-Type to copy.
        no_body = "x-vdk-accept: content-type\n" + bare[:bare.index("      requestBody:")] + \
            bare[bare.index("      responses:"):]
        self.assertEqual(self.load(no_body)["IssueThing"].accept, [])

    def test_refused_operations(self):
        cases = [
            ("- {name: id, in: path, required: true, schema: {type: string}, x-vdk-name: serverId}",
             "", "do not match the placeholders"),
            ("tags: [TeamsAPI]", "tags: [TeamsAPI, ServersAPI]", "tags must be"),
            ("x-vdk-name: serverId}", "x-vdk-name: teamName}", "make one builder field"),
            ("schema: {type: boolean}}", "schema: {type: object}}", "unsupported parameter type"),
            ("{$ref: '#/components/schemas/Missing'}", "{$ref: '#/components/schemas/Kind'}",
             "error status 404 names no record"),
            ("operationId: IssueThing", "operationId: IssueThing\n      deprecated: true",
             "unsupported key deprecated"),
            ("operationId: IssueThing", "operationId: IssueThing\n      x-vdk-text-result: raw",
             "x-vdk-text-result is for a text result"),
            ("operationId: IssueThing", "operationId: IssueThing\n      x-vdk-partial-result: some",
             "x-vdk-partial-result is keep or clear"),
            ("in: query, schema: {type: boolean}", "in: query, schema: {type: string, maxLength: 3}",
             ""),
            ("in: query, schema: {type: boolean}", "in: query, schema: {type: boolean, maxLength: 3}",
             "length bounds are for text"),
            ("schema: {$ref: '#/components/schemas/IssueRequest'}\n",
             "schema: {type: array, items: {type: string}}\n",
             "a body is a $ref to a record or a list of them"),
        ]
        for old, new, message in cases:
            with self.subTest(new=new):
                self.assertIn(old, SERVICE)
                text = SERVICE.replace(old, new)
                if not message:
                    self.load(text)
                    continue
                with self.assertRaises(model.DescriptionError) as cm:
                    self.load(text)
                self.assertIn(message, str(cm.exception))

    def test_parameters_named_after_keywords_get_fields_that_compile(self):
        text = SERVICE.replace("- {name: AdServers, in: query, schema: {type: boolean}}",
                               "- {name: delete, in: query, required: true, "
                               "schema: {type: boolean}}")
        op = self.load(text)["IssueThing"]
        p = op.params[2]
        self.assertEqual((p.key, p.name, p.field), ("delete", "delete", "delete_"))
        gen = apigen.Gen({}, "ns", "gen", {"IssueThing": op})
        o = []
        gen.builder_header(op, o)
        self.assertIn("  std::optional<bool> delete_{};", o)
        self.assertIn("  ApiIssueThingRequest Delete(bool v) const {", o)
        o = []
        gen.operation_source(op, o)
        source = "\n".join(o)
        self.assertIn('"delete is required and must be specified"', source)
        self.assertIn('parameterAddToHeaderOrQuery(query, "delete", *r.delete_, "")', source)

    def test_a_tag_that_names_no_listed_service_is_refused(self):
        path = os.path.join(self.dir.name, "s.yaml")
        listed = SERVICE.replace("paths:", "tags: [{name: TeamsAPI}]\npaths:", 1)
        for text, ok in [(listed, True), (listed.replace("tags: [TeamsAPI]", "tags: [TeamAPI]"),
                                          False)]:
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
            err = io.StringIO()
            with contextlib.redirect_stderr(err):
                rc = apigen.main(["--out", os.path.join(self.dir.name, "out"), "--namespace",
                                  "ns", path])
            self.assertEqual(rc, 0 if ok else 1, err.getvalue())
            if not ok:
                line = text.splitlines().index("      tags: [TeamAPI]") + 1
                self.assertIn("s.yaml:%d: IssueThing: tag TeamAPI is not a service of the "
                              "service list" % line, err.getvalue())

    def test_services_come_from_top_level_tags_then_operations(self):
        path = os.path.join(self.dir.name, "s.yaml")
        with open(path, "w", encoding="utf-8") as f:
            f.write(SERVICE.replace("paths:", "tags: [{name: ZooAPI}, {name: TeamsAPI}]\npaths:", 1))
        schemas, ops = model.load_all([path])
        gen = apigen.Gen(schemas, "ns", "gen", ops, {"AgentAPI": ("a.h", "::x::Base")},
                         model.declared_services([path]))
        text = gen.services()
        self.assertIn("class AgentAPIService : public ::x::Base {", text)
        self.assertIn("  using ::x::Base::Base;", text)
        self.assertIn('#include "a.h"', text)
        self.assertIn("Services(::apiclient::service* common) : ZooAPI(common), TeamsAPI(common), "
                      "AgentAPI(common) {}", text)
        with open(path, "w", encoding="utf-8") as f:
            f.write(SERVICE.replace("paths:", "tags: [{name: teams}]\npaths:", 1))
        with self.assertRaises(model.DescriptionError):
            model.declared_services([path])


if __name__ == "__main__":
    unittest.main()
