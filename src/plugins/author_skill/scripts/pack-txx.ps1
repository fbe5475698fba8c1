# Packs a plugin folder into a .txx package (a ZIP archive of the plugin's
# files). Validates first; an official release is always validated and
# checked again as written. Writes a temporary file and replaces the output
# only on success.
[CmdletBinding()]
param(
  [Parameter(Mandatory = $true)][string]$PluginDirectory,
  [string]$OutputPath,
  [switch]$SkipValidation,
  [switch]$OfficialRelease
)
$ErrorActionPreference = "Stop"
Add-Type -AssemblyName System.IO.Compression
Add-Type -AssemblyName System.IO.Compression.FileSystem

$pluginDir = (Resolve-Path -LiteralPath $PluginDirectory).Path
$validator = Join-Path $PSScriptRoot "validate-plugin.mjs"
if ($OfficialRelease -and $SkipValidation) { throw "Official releases cannot skip validation" }
if (-not $SkipValidation) {
  $arguments = @($validator)
  if ($OfficialRelease) { $arguments += "--official-release" }
  & node @arguments $pluginDir
  if ($LASTEXITCODE -ne 0) { throw "Validation failed" }
}
$manifest = Get-Content -Raw -LiteralPath (Join-Path $pluginDir "plugin.json") | ConvertFrom-Json
if (-not $OutputPath) {
  $packed = Join-Path (Split-Path -Parent $pluginDir) "packed"
  New-Item -ItemType Directory -Force -Path $packed | Out-Null
  if ($OfficialRelease) { $name = "{0}-{1}-store.txx" -f $manifest.id, $manifest.version }
  else { $name = "{0}.txx" -f $manifest.id }
  $OutputPath = Join-Path $packed $name
}
$files = New-Object System.Collections.Generic.List[string]
foreach ($folder in @("", "media", "media/screenshots")) {
  $path = if ($folder) { Join-Path $pluginDir $folder } else { $pluginDir }
  if (-not (Test-Path -LiteralPath $path -PathType Container)) { continue }
  foreach ($item in Get-ChildItem -LiteralPath $path -Force) {
    if ($item.Attributes -band [IO.FileAttributes]::ReparsePoint) { throw "Package links/reparse points are forbidden" }
    if ($item.PSIsContainer) { continue }
    if ($item.Name.EndsWith(".txx")) { continue }
    $files.Add(($(if ($folder) { "$folder/" } else { "" }) + $item.Name))
  }
}
$sorted = $files.ToArray()
[Array]::Sort($sorted, [StringComparer]::Ordinal)
$temporary = "$OutputPath.{0}.tmp" -f ([Guid]::NewGuid().ToString("N"))
try {
  $zip = [IO.Compression.ZipFile]::Open($temporary, [IO.Compression.ZipArchiveMode]::Create)
  try {
    foreach ($name in $sorted) {
      $source = Join-Path $pluginDir ($name -replace "/", [IO.Path]::DirectorySeparatorChar)
      [IO.Compression.ZipFileExtensions]::CreateEntryFromFile($zip, $source, $name, [IO.Compression.CompressionLevel]::Optimal) | Out-Null
    }
  } finally { $zip.Dispose() }
  if ($OfficialRelease) {
    & node $validator --official-release --archive $temporary
    if ($LASTEXITCODE -ne 0) { throw "The written archive failed validation" }
  }
  Move-Item -LiteralPath $temporary -Destination $OutputPath -Force
} finally {
  if (Test-Path -LiteralPath $temporary) { Remove-Item -LiteralPath $temporary -Force }
}
Write-Output $OutputPath
