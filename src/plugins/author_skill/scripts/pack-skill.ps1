# Zips this skill folder for manual distribution into "dist", named from the
# id and version of skill.json.
[CmdletBinding()]
param()
$ErrorActionPreference = "Stop"
$skillRoot = Split-Path -Parent $PSScriptRoot
$manifest = Get-Content -Raw -LiteralPath (Join-Path $skillRoot "skill.json") | ConvertFrom-Json
if (-not $manifest.id -or -not $manifest.version) { throw "skill.json needs id and version" }
$dist = Join-Path $skillRoot "dist"
New-Item -ItemType Directory -Force -Path $dist | Out-Null
$output = Join-Path $dist ("{0}-{1}.zip" -f $manifest.id, $manifest.version)
$temporary = "$output.tmp"
if (Test-Path -LiteralPath $temporary) { Remove-Item -LiteralPath $temporary -Force }
$items = Get-ChildItem -LiteralPath $skillRoot | Where-Object { $_.Name -ne "dist" }
try {
  Compress-Archive -Path $items.FullName -DestinationPath $temporary -CompressionLevel Optimal
  Move-Item -LiteralPath $temporary -Destination $output -Force
} finally {
  if (Test-Path -LiteralPath $temporary) { Remove-Item -LiteralPath $temporary -Force }
}
Write-Output $output
