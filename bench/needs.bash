# Sourced by benchmark scripts: `needs TOOL...` ends the script with exit
# status 77 (skipped, see scripts/bench) and a plain reason when a tool it
# runs is not installed here.
needs() {
  local tool
  for tool in "$@"; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "skipped: this benchmark needs $tool, which is not installed here"
      exit 77
    fi
  done
}
