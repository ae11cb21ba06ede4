#!/usr/bin/env bash
# Installs the Debian packages that building and testing tav need. Idempotent:
# packages already present are left alone, and apt runs only when one is missing.
#   scripts/install-deps.sh          build dependencies only
#   scripts/install-deps.sh --test   also the peers the test suite runs against
set -euo pipefail

build_pkgs=(
  build-essential cmake ninja-build pkg-config git
  libcurl4-openssl-dev libssl-dev zlib1g-dev
  nlohmann-json3-dev libyaml-cpp-dev libyaml-dev libtomlplusplus-dev libexpat1-dev
  libjq-dev libonig-dev libarchive-dev libre2-dev
  libcpp-httplib-dev libsecret-1-dev libglib2.0-dev
  libgtest-dev libgmock-dev libbenchmark-dev
)
test_pkgs=(
  clang-format bash zsh fish python3 ca-certificates openssl
  twine ruby libxml2-utils maven libmaven-deploy-plugin-java patch diffutils clang-14 libclang-rt-14-dev
  gnome-keyring dbus libsecret-tools
  nodejs
)

# The MCP SDK that the MCP end-to-end tests drive tav mcp with, pinned, in a
# cache directory outside the source tree (tests find it there, or through
# TAV_MCP_SDK_DIR).
mcp_sdk_version=1.32.2
mcp_sdk_dir=${TAV_MCP_SDK_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/tav/mcp-sdk}
install_mcp_sdk() {
  if [[ -f "$mcp_sdk_dir/node_modules/@modelcontextprotocol/sdk/package.json" ]] &&
    grep -q "\"version\": \"$mcp_sdk_version\"" "$mcp_sdk_dir/node_modules/@modelcontextprotocol/sdk/package.json"; then
    return 0
  fi
  if ! command -v npm >/dev/null; then
    # Debian's nodejs comes without npm; other builds of nodejs bring their own.
    "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends npm
  fi
  mkdir -p "$mcp_sdk_dir"
  echo '{"name":"tav-mcp-tests","private":true,"type":"module"}' >"$mcp_sdk_dir/package.json"
  echo "installing: @modelcontextprotocol/sdk@$mcp_sdk_version into $mcp_sdk_dir" >&2
  npm install --prefix "$mcp_sdk_dir" --no-audit --no-fund --save-exact "@modelcontextprotocol/sdk@$mcp_sdk_version" >&2
}

want=("${build_pkgs[@]}")
if [[ "${1:-}" == "--test" ]]; then
  want+=("${test_pkgs[@]}")
fi

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then
  sudo_cmd=(sudo)
fi

if ((${#missing[@]} == 0)); then
  if [[ "${1:-}" == "--test" ]]; then
    install_mcp_sdk
  fi
  exit 0
fi

echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
if [[ "${1:-}" == "--test" ]]; then
  install_mcp_sdk
fi
