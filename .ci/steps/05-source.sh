#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# SPDX lines and formatting.
set -euo pipefail
bash scripts/check_source.sh
