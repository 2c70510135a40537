"""
JSON as the hub takes it. Python's json module also reads NaN, Infinity and
numbers beyond a double (as inf), which are no JSON and which the device's
parser refuses, and it fails on deep nesting with a RecursionError rather
than a ValueError.
"""

import json
import math


def _no_constant(name):
    raise ValueError("%s is not JSON" % name)


def _finite(text):
    value = float(text)
    if math.isinf(value):
        raise ValueError("number %s is out of range" % (text if len(text) <= 32
                                                          else text[:32] + "..."))
    return value


def loads(text):
    """The value of a JSON text; ValueError for anything else."""
    try:
        return json.loads(text, parse_constant=_no_constant, parse_float=_finite)
    except RecursionError:
        raise ValueError("nested too deeply")
