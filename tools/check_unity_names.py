#!/usr/bin/env python3
"""Fails when two source files built into one library or program declare the same name at
file scope.

The files of a library or test program are compiled a few at a time as one unit (a unity
build), so their file-local helpers share one anonymous namespace: a second "WriteFile"
with another signature would silently become an overload that the other file's calls may
pick, and a second "g_instance" of another type would not compile. The compiler catches
only exact redefinitions; this check catches every reuse of a name, whatever its kind or
signature, also of a name that a shared test header declares. Names are taken from the
lines that begin at the first column (this tree does not indent namespace contents):
types, aliases, constants, variables and functions. PrintTo is exempt: each is GoogleTest's printer of its own file's
type, found by argument-dependent lookup. A name in a named namespace is that namespace's
own: it clashes only with the same name in the same namespace.

    tools/check_unity_names.py LIST    LIST: lines "target<TAB>source file", and
                                       "*<TAB>header" for the tests' shared headers, as
                                       the build writes them (tests/unity_sources.txt)
    tools/check_unity_names.py --self-test
"""

import collections
import os
import re
import sys
import tempfile

_QUALIFIERS = r"(?:(?:static|inline|constexpr|const|extern|thread_local)\s+|\[\[\w+\]\]\s*|alignas\([^)]*\)\s*)*"
DECLARATIONS = [
    # A type's definition, not a variable of an elaborated type ("struct sigaction old;").
    re.compile(r"^(?:class|struct|union|enum(?:\s+class)?)\s+(?:\[\[[^\]]*\]\]\s*)?([A-Za-z_]\w*)\s*(?:final\s*)?(?:[:{]|$)"),
    re.compile(r"^using\s+([A-Za-z_]\w*)\s*="),
    re.compile(r"^typedef\s+.*?\b([A-Za-z_]\w*)\s*;"),
    # A variable or constant: "type name = ...", "type name{...}", "type name[] = ...".
    re.compile(r"^(?:template\s*<.*>\s*)?" + _QUALIFIERS + r"[A-Za-z_][\w:<>,\s\*&]*?[\s\*&]([A-Za-z_]\w*)\s*(?:\[[^\]]*\])?\s*(?:=|\{|;)"),
    # A function: "type name(".
    re.compile(r"^(?:template\s*<.*>\s*)?" + _QUALIFIERS + r"[A-Za-z_][\w:<>,\s\*&]*?[\s\*&]([A-Za-z_]\w*)\s*\("),
]
# Lines that begin at the first column but declare no file-local name.
SKIPPED_STARTS = ("namespace", "TEST", "INSTANTIATE", "TYPED", "REGISTER", 'extern "C"', "using namespace",
                  "template <>")
EXEMPT = {"PrintTo", "main", "operator", "environ"}


# A using-declaration brings another namespace's name in: "using master_test::Server;".
# Several files may bring in the same one; it clashes with a name of a file's own.
USING_DECLARATION = re.compile(r"^using\s+(?:typename\s+)?((?:::)?[\w:]+::([A-Za-z_]\w*))\s*;")
NAMESPACE_OPEN = re.compile(r"^namespace\s*([\w:]*)\s*\{\s*(?://.*)?$")
NAMESPACE_CLOSE = re.compile(r"^\}\s*//\s*namespace\b")


def file_scope_names(path):
    """The names a source declares at file scope, each qualified by the named
    namespaces around it ("core_test::ReadFile"; an anonymous namespace adds nothing),
    with what each stands for: the file's own entity, or the one a using-declaration
    names."""
    found = {}
    namespaces = []
    with open(path, encoding="utf-8", errors="replace") as source:
        for line in source:
            opened = NAMESPACE_OPEN.match(line)
            if opened:
                namespaces.append(opened.group(1))
                continue
            if NAMESPACE_CLOSE.match(line):
                if namespaces:
                    namespaces.pop()
                continue
            scope = [n for n in namespaces if n]
            using = USING_DECLARATION.match(line)
            if using:
                found["::".join(scope + [using.group(2)])] = "using " + using.group(1).lstrip(":")
                continue
            if not line or line[0] in " \t#/}{\n*" or line.startswith(SKIPPED_STARTS):
                continue
            for pattern in DECLARATIONS:
                match = pattern.match(line)
                if match:
                    name = match.group(1)
                    # All capitals: a macro's use (GoogleTest's assertions and the like).
                    if name not in EXEMPT and not name.isupper():
                        found["::".join(scope + [name])] = "own " + path
                    break
    return found


def check(programs, headers=()):
    """The names declared by more than one file of a program, as printable lines.
    programs: program name -> its source files; headers: the tests' shared headers,
    whose names any file of any program may see next to its own."""
    problems = []
    shared = collections.defaultdict(dict)
    aliases = {}
    for header in headers:
        for name, meaning in file_scope_names(header).items():
            shared[name][header] = meaning
            if meaning.startswith("using "):
                aliases[name] = meaning

    def resolved(meaning):
        # A header's "namespace a { using b::X; }" makes a::X another name of b::X.
        seen = set()
        while meaning.startswith("using ") and meaning[6:] in aliases and meaning[6:] not in seen:
            seen.add(meaning[6:])
            meaning = aliases[meaning[6:]]
        return meaning
    for program, sources in sorted(programs.items()):
        holders = collections.defaultdict(dict)
        for source in sources:
            for name, meaning in file_scope_names(source).items():
                holders[name][source] = meaning
        for name in list(holders):
            holders[name].update(shared.get(name, {}))
        for name, meanings in sorted(holders.items()):
            if len({resolved(meaning) for meaning in meanings.values()}) > 1:
                files = list(meanings)
                listed = ", ".join(os.path.basename(f) for f in sorted(files))
                problems.append(f"{program}: {name} is declared at file scope in {listed}")
    return problems


def read_list(path):
    """The programs and their sources, and the shared headers (program "*")."""
    programs = collections.defaultdict(list)
    headers = []
    with open(path, encoding="utf-8") as listing:
        for line in listing:
            line = line.rstrip("\n")
            if line:
                program, source = line.split("\t", 1)
                if program == "*":
                    headers.append(source)
                else:
                    programs[program].append(source)
    return programs, headers


def self_test():
    cases = [
        # (first file, second file, names reported)
        ("namespace {\nvoid WriteFile(const std::string& p) {}\n}\n",
         "namespace {\nvoid WriteFile(const std::filesystem::path& p, int n) {\n}\n}\n", {"WriteFile"}),
        ("struct ParseCase {\n    int a;\n};\n", "struct ParseCase {\n    std::string b;\n};\n", {"ParseCase"}),
        ("constexpr const char* kScript = R\"(x)\";\n", "const std::string kScript = \"y\";\n", {"kScript"}),
        ("std::unique_ptr<CBuffer> BufferOf(const std::string& s) {\n", "static CBuffer* BufferOf(int n) {\n",
         {"BufferOf"}),
        ("enum class EStop { kNone };\n", "using EStop = int;\n", {"EStop"}),
        ("namespace {\nusing master_test::Server;\n}  // namespace\n", "namespace {\nServer& Server() {\n", {"Server"}),
        ("namespace {\nusing master_test::Server;\n}  // namespace\n", "using ::master_test::Server;\n", set()),
        ("using master_test::Server;\n", "using other_test::Server;\n", {"Server"}),
        # Another name of the same entity, made by a shared header, is the same entity.
        ("namespace master_test {\nusing http_test::CvarOverride;\n}  // namespace master_test\n",
         "using master_test::CvarOverride;\nvoid Use() {\n}\n", set()),
        # Indented names are members or locals; PrintTo and tests' own macros are allowed.
        ("class A {\n    void Run();\n};\nvoid PrintTo(const A&, std::ostream*) {}\n",
         "class B {\n    void Run();\n};\nvoid PrintTo(const B&, std::ostream*) {}\nTEST(A, Run) {\n}\n", set()),
        ("int Helper() {\n", "int OtherHelper() {\n", set()),
        # Names in other named namespaces are other names; the same named namespace clashes.
        ("namespace core_test {\nvoid ReadFile(int n);\n}  // namespace core_test\n",
         "namespace {\nvoid ReadFile(const char* p) {\n}\n}  // namespace\n", set()),
        ("namespace a {\nnamespace {\nint Count() {\n}\n}  // namespace\n}  // namespace a\n",
         "namespace a {\nint Count(int n);\n}  // namespace a\n", {"a::Count"}),
        # Storage for a singleton, aligned for its type; a variable of an elaborated type
        # declares the variable, not the type.
        ("alignas(CFileManager) unsigned char g_storage[sizeof(CFileManager)];\n",
         "alignas(CXMLManager) unsigned char g_storage[sizeof(CXMLManager)];\n", {"g_storage"}),
        ("struct sigaction g_previous[4];\n", "struct sigaction g_previousStop;\nstruct Options final {\n",
         set()),
        ("struct sigaction g_previous;\n", "[[maybe_unused]] struct sigaction g_previous;\n", {"g_previous"}),
    ]
    failures = 0
    with tempfile.TemporaryDirectory() as folder:
        for index, (first, second, expected) in enumerate(cases):
            paths = []
            for number, text in enumerate((first, second)):
                path = os.path.join(folder, f"case{index}_{number}_test.cpp")
                with open(path, "w", encoding="utf-8") as out:
                    out.write(text)
                paths.append(path)
            reported = {line.split(": ")[1].split(" ")[0] for line in check({"program": paths})}
            if reported != expected:
                print(f"case {index}: reported {sorted(reported)}, expected {sorted(expected)}")
                failures += 1
            # Files of different programs never clash; a shared header's name clashes
            # with a file of any program.
            if check({"one": paths[:1], "two": paths[1:]}):
                print(f"case {index}: a clash reported across programs")
                failures += 1
            reported = {line.split(": ")[1].split(" ")[0] for line in check({"one": paths[1:]}, paths[:1])}
            if reported != expected:
                print(f"case {index}: with a shared header reported {sorted(reported)}, expected {sorted(expected)}")
                failures += 1
        # Two files naming one entity by two paths, one of them a shared header's alias.
        texts = {"fixture.h": "namespace master_test {\nusing http_test::CvarOverride;\n}  // namespace master_test\n",
                 "a_test.cpp": "using master_test::CvarOverride;\n", "b_test.cpp": "using http_test::CvarOverride;\n",
                 "c_test.cpp": "using other_test::CvarOverride;\n"}
        paths = {}
        for name, text in texts.items():
            paths[name] = os.path.join(folder, name)
            with open(paths[name], "w", encoding="utf-8") as out:
                out.write(text)
        if check({"p": [paths["a_test.cpp"], paths["b_test.cpp"]]}, [paths["fixture.h"]]):
            print("an alias made by a shared header was taken for another entity")
            failures += 1
        if not check({"p": [paths["a_test.cpp"], paths["c_test.cpp"]]}, [paths["fixture.h"]]):
            print("two entities of one name were taken for one")
            failures += 1
    print("self-test " + ("failed" if failures else "passed"))
    return 1 if failures else 0


def main(arguments):
    if arguments == ["--self-test"]:
        return self_test()
    if len(arguments) != 1:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    problems = check(*read_list(arguments[0]))
    for line in problems:
        print(line)
    if problems:
        print(f"{len(problems)} name(s) declared in more than one file of a library or program: "
              "rename the file-local ones apart")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
