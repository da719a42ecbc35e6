# Values the program compiles in. Shipped defaults here; a test build names its own local servers.
set(VANDREL_HOSTED_URL "https://workspace.vandrel.example/" CACHE STRING
  "Hosted application URL (https, path /)")
set(VANDREL_APP_IDENTIFIER "io.vandrel.desktop" CACHE STRING
  "Application identifier, reverse-domain")
set(VANDREL_UPDATE_ENDPOINT "https://releases.vandrel.app/desktop/current/updater.json" CACHE STRING
  "Release feed endpoint (https, path /desktop/current/updater.json)")
set(VANDREL_RELEASE_DOWNLOAD_PAGE "https://releases.vandrel.app/desktop/" CACHE STRING
  "Release download page (https, path /desktop/)")
set(VANDREL_UPDATE_PUBKEY "" CACHE STRING
  "Update-signature public key: base64 text of a minisign public-key file")
set(VANDREL_EXTRA_CA_BUNDLE "" CACHE FILEPATH
  "Extra CA bundle trusted by the updater (test builds only; empty when shipped)")
