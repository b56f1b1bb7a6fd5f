@echo off
rem korvel-boot.cmd [RULE_FILE]: at boot, starts the korvel service, loads the
rem saved rule file (default %SystemRoot%\korvel\rules.txt) over an empty
rem list and starts filtering. Registered as a computer startup script, it
rem runs as the local system before anyone logs on; docs/windows.md says how.
rem Save the running rules with: korvelctl list > %SystemRoot%\korvel\rules.txt
rem Exit status 1 when any step fails; the rules are then not in force.
setlocal
set rules=%~1
if "%rules%"=="" set rules=%SystemRoot%\korvel\rules.txt
if not exist "%rules%" (
  echo korvel-boot.cmd: no rule file %rules%
  exit /b 1
)
rem The service may be running already (a second run); starting it again
rem fails harmlessly, and the flush below makes the load replace the list.
if exist "%SystemRoot%\system32\sc.exe" (
  sc start korvel >nul 2>&1
) else (
  net start korvel >nul 2>&1
)
korvelctl check "%rules%"
if errorlevel 1 exit /b 1
korvelctl flush
if errorlevel 1 exit /b 1
korvelctl load "%rules%"
if errorlevel 1 exit /b 1
korvelctl start
if errorlevel 1 exit /b 1
exit /b 0
