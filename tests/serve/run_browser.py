"""Runs test_browser.py under pytest, or says why it cannot and exits 77 (skipped)
when Debian's Chromium, its driver or Selenium is missing."""

import os
import shutil
import sys

missing = [name for name, there in (
    ("chromium", shutil.which("chromium")),
    ("chromium-driver", shutil.which("chromedriver")),
) if not there]
try:
    import selenium  # noqa: F401
except ImportError:
    missing.append("python3-selenium")
if missing:
    print("serve_browser: skipped: " + ", ".join(missing) + " not installed "
          "(scripts/install-deps.sh browser installs them; scripts/test.sh does)")
    sys.exit(77)

import pytest  # noqa: E402

here = os.path.dirname(os.path.abspath(__file__))
sys.exit(pytest.main(["-q", "-p", "no:cacheprovider", os.path.join(here, "test_browser.py")]))
