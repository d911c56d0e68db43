#!/usr/bin/env python3
"""Lists the CTest tests of a test driver, read from its source: every class with test methods is one
test, so a class cannot exist without being registered (tests/CMakeLists.txt reads this list when it
configures, and again whenever the driver changes).

Usage: list_tests.py DRIVER [PLACE ...]
  PLACE: the places a class runs in unless it names its own in a PLACES tuple (see runs.py); with none,
  each class runs once, where the tests run.
A class with ONE_TEST_PER_METHOD = True is one test per test method.

Prints one line per test: the test's name within the driver, then the driver's arguments that run it.
"""

import ast
import sys


def class_attribute(node, name, default):
    for statement in node.body:
        if isinstance(statement, ast.Assign) and any(
            isinstance(target, ast.Name) and target.id == name for target in statement.targets
        ):
            return ast.literal_eval(statement.value)
    return default


def test_methods(node, classes):
    """The test methods of a class, its own and those of the driver's classes it derives from."""
    methods = [item.name for item in node.body if isinstance(item, ast.FunctionDef) and item.name.startswith("test")]
    for base in node.bases:
        if isinstance(base, ast.Name) and base.id in classes:
            methods += test_methods(classes[base.id], classes)
    return methods


def main(driver, default_places):
    with open(driver, encoding="utf-8") as source:
        tree = ast.parse(source.read(), driver)
    classes = {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}
    for name, node in classes.items():
        methods = test_methods(node, classes)
        if not methods:
            continue
        places = class_attribute(node, "PLACES", default_places)
        if class_attribute(node, "ONE_TEST_PER_METHOD", False):
            selections = [("%s.%s" % (name, method[len("test_"):]), "%s.%s" % (name, method)) for method in methods]
        else:
            selections = [(name, name)]
        for test_name, selection in selections:
            if not places:
                print(test_name, selection)
            for place in places:
                print("%s.%s --place=%s %s" % (test_name, place, place, selection))


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: list_tests.py DRIVER [PLACE ...]")
    main(sys.argv[1], tuple(sys.argv[2:]))
