#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The README's test command.
set -euo pipefail
bash scripts/test.sh
