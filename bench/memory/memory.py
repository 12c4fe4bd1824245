#!/usr/bin/env python3
"""The memory benchmark: the body attack of tests/system/bodies_test.py with 40 MB bodies (it
prints the peak of resident memory), then the page attack of tests/system/memory_test.py, whose
ratio line comes last."""

import os
import subprocess
import sys

root = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
server = sys.argv[1]
bodies = subprocess.run([sys.executable, os.path.join(root, "tests", "system", "bodies_test.py"), server],
                        env=dict(os.environ, QRV_BODIES_BENCH="1", QRV_BODIES_MB=os.environ.get("QRV_BODIES_MB", "40")))
pages = subprocess.run([sys.executable, os.path.join(root, "tests", "system", "memory_test.py"), server])
sys.exit(bodies.returncode or pages.returncode)
