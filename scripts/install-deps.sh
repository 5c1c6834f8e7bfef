#!/usr/bin/env bash
# Installs every Debian package that building and testing vdk needs, and
# the npm packages of tools/openapi. Idempotent: packages already present
# are left alone, and the package lists are refreshed at most once, only
# when something is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  # toolchain (clang 19 builds the dev tree, tests and fuzz targets: clang 14
  # lacks std::expected; GCC builds the release tree and checks warnings)
  g++ cmake ninja-build pkg-config git ccache lld
  clang-19 libclang-rt-19-dev clang-format
  # libraries
  libfmt-dev nlohmann-json3-dev libssl-dev libicu-dev libsqlite3-dev
  libcurl4-openssl-dev libsodium-dev libre2-dev zlib1g-dev libminizip-dev
  libyaml-dev libpugixml-dev uuid-dev
  # the gateway configuration's TOML and INI forms
  libtomlplusplus-dev libinih-dev
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  # code generators run at build time
  python3 python3-yaml
  # runs the OpenAPI validator of tools/openapi (npm comes with it, or below)
  nodejs
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  openssh-client openssh-server netcat-openbsd socat
  # SSH peers nobody here wrote: the dropbear server and its client dbclient,
  # and paramiko for servers of the tests' own with odd but legal behaviour
  dropbear-bin python3-paramiko
  # the shell completion scripts are run in both shells they serve
  zsh
  # the end-to-end browser stand-in fetches the pages it is sent to
  curl
  # the public root certificates embedded at build time
  ca-certificates
  # openssl rehash makes the hashed certificate folders the trust tests read
  openssl
  python3-jwcrypto python3-cryptography python3-grpcio
  # plays the asciicasts that session-logs export writes
  asciinema
)

# The credential plugin's test runs the real kubectl. Debian packages it as
# kubernetes-client; a kubectl already installed from elsewhere owns the same
# path, so it is kept instead.
if ! command -v kubectl >/dev/null 2>&1; then
  packages+=(kubernetes-client)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Some builds of nodejs bring npm, Debian's does not.
if ! command -v npm >/dev/null; then
  missing+=(npm)
fi

sudo=""
if [[ $(id -u) -ne 0 ]]; then
  sudo="sudo"
fi
if ((${#missing[@]} > 0)); then
  export DEBIAN_FRONTEND=noninteractive
  echo "install-deps: installing ${missing[*]}" >&2
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The OpenAPI validator that the test suite runs on api/, at the versions
# of tools/openapi/package-lock.json.
if [[ ! -f tools/openapi/node_modules/.package-lock.json ]] ||
  ! cmp -s tools/openapi/package-lock.json tools/openapi/node_modules/.vdk-lock; then
  echo "install-deps: installing tools/openapi" >&2
  npm ci --prefix tools/openapi --no-audit --no-fund --loglevel=error
  cp tools/openapi/package-lock.json tools/openapi/node_modules/.vdk-lock
fi
