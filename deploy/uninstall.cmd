@echo off
rem Stops and removes the helper's service, its cores and the split-default
rem routes they left, and waits until the service is gone. Run as
rem administrator. Uses the installed zel-tun-helper.exe (the file the
rem service is registered with), or the one beside this script.
rem   ZEL_WAIT_SECONDS   how long to wait for the removal (default 60)
rem Exit 0: gone (or never installed). Otherwise one line on standard error:
rem   4 --uninstall failed   5 still registered after the wait   8 the brand sidecar beside it cannot be read
rem   9 its serviceName is not a plain name
rem Each run's outcome is appended to %ProgramData%\ZEL TUN Helper\deploy.log
rem and written to the Application log (source zel-tun-helper-deploy).
setlocal EnableExtensions DisableDelayedExpansion
set "SCRIPT=uninstall.cmd"
set "HERE=%~dp0"
set "NAMESDIR=%HERE:~0,-1%"
set "TARGET="
if not defined ZEL_WAIT_SECONDS set "ZEL_WAIT_SECONDS=60"
rem The service's name, as the helper beside this script takes it from the
rem brand sidecar there (zel-tun-ctl brand).
call :service_name
if errorlevel 8 goto name_failed

sc query "%SERVICE%" >nul 2>&1
if errorlevel 1 goto not_installed
rem The installed program's folder, wherever this script was run from.
call :image_of_service
if not defined IMAGE goto not_installed
for %%f in ("%IMAGE%") do set "TARGET=%%~dpf"
if not exist "%TARGET%zel-tun-helper.exe" set "TARGET=%HERE%"
set "TARGET=%TARGET:~0,-1%"
rem Stops the service, deletes it, waits for the stop, removes the routes.
"%TARGET%\zel-tun-helper.exe" --uninstall
if errorlevel 1 goto uninstall_failed
set /a "LEFT=%ZEL_WAIT_SECONDS%"
:wait_gone
sc query "%SERVICE%" >nul 2>&1
if errorlevel 1 goto gone
if %LEFT% LEQ 0 goto still_registered
set /a "LEFT-=1"
ping -n 2 127.0.0.1 >nul
goto wait_gone
:gone
set "CODE=0"
set "LINE=service %SERVICE% removed"
goto done

:not_installed
set "CODE=0"
set "LINE=service %SERVICE% is not installed, nothing to do"
goto done
:uninstall_failed
set "CODE=4"
set "LINE=zel-tun-helper.exe --uninstall failed, see the error above"
goto done
:still_registered
set "CODE=5"
set "LINE=service %SERVICE% is still registered after %ZEL_WAIT_SECONDS% s: a program holds it open (close the Services console)"
goto done
:name_failed
if errorlevel 9 goto bad_name
set "CODE=8"
set "LINE=the brand sidecar beside this script cannot be read, so the service's name is unknown: see zel-tun-ctl.exe brand"
goto done
:bad_name
set "CODE=9"
set "LINE=the brand sidecar's serviceName is not a plain name (letters, digits, _ . -): nothing changed"
goto done



rem Subroutines take no arguments: a path given to `call` would be expanded
rem a second time, and a % in it would change the command.

rem :service_name: SERVICE as the client in NAMESDIR takes it from the sidecar
rem there (zel-tun-ctl brand). errorlevel 8 when it cannot be read, 9 when the
rem name holds anything but letters, digits, _ . - (it is quoted into
rem commands below).
:service_name
set "SERVICE="
set "NAMES=%NAMESDIR%\brand-names.tmp"
"%NAMESDIR%\zel-tun-ctl.exe" brand >"%NAMES%" 2>nul
if errorlevel 1 goto names_unread
for /f "usebackq tokens=1,* delims==" %%a in ("%NAMES%") do if "%%a"=="serviceName" set "SERVICE=%%b"
del /f /q "%NAMES%" >nul 2>&1
if not defined SERVICE exit /b 8
rem Every allowed character taken out, one at a time (a line each: a line's
rem %% expansions happen when it is read), leaves the marker alone. Quotes
rem become * first, so that no expansion below can end a quoted text.
set "CHECK=#%SERVICE:"=*%"
set "CHECK=%CHECK:a=%"
set "CHECK=%CHECK:b=%"
set "CHECK=%CHECK:c=%"
set "CHECK=%CHECK:d=%"
set "CHECK=%CHECK:e=%"
set "CHECK=%CHECK:f=%"
set "CHECK=%CHECK:g=%"
set "CHECK=%CHECK:h=%"
set "CHECK=%CHECK:i=%"
set "CHECK=%CHECK:j=%"
set "CHECK=%CHECK:k=%"
set "CHECK=%CHECK:l=%"
set "CHECK=%CHECK:m=%"
set "CHECK=%CHECK:n=%"
set "CHECK=%CHECK:o=%"
set "CHECK=%CHECK:p=%"
set "CHECK=%CHECK:q=%"
set "CHECK=%CHECK:r=%"
set "CHECK=%CHECK:s=%"
set "CHECK=%CHECK:t=%"
set "CHECK=%CHECK:u=%"
set "CHECK=%CHECK:v=%"
set "CHECK=%CHECK:w=%"
set "CHECK=%CHECK:x=%"
set "CHECK=%CHECK:y=%"
set "CHECK=%CHECK:z=%"
set "CHECK=%CHECK:0=%"
set "CHECK=%CHECK:1=%"
set "CHECK=%CHECK:2=%"
set "CHECK=%CHECK:3=%"
set "CHECK=%CHECK:4=%"
set "CHECK=%CHECK:5=%"
set "CHECK=%CHECK:6=%"
set "CHECK=%CHECK:7=%"
set "CHECK=%CHECK:8=%"
set "CHECK=%CHECK:9=%"
set "CHECK=%CHECK:_=%"
set "CHECK=%CHECK:-=%"
set "CHECK=%CHECK:.=%"
if not "%CHECK%"=="#" exit /b 9
exit /b 0
:names_unread
del /f /q "%NAMES%" >nul 2>&1
exit /b 8

rem :image_of_service: IMAGE, the program the service manager runs for SERVICE.
:image_of_service
set "IMAGE="
for /f "tokens=2,*" %%a in ('reg query "HKLM\System\CurrentControlSet\Services\%SERVICE%" /v ImagePath 2^>nul ^| find "ImagePath"') do set "IMAGE=%%b"
if defined IMAGE set "IMAGE=%IMAGE:"=%"
exit /b 0

rem :done: the outcome on the console, in deploy.log and in the Application
rem log, then the exit code. The texts hold paths and names from outside:
rem written through delayed expansion, never parsed as commands.
:done
setlocal EnableDelayedExpansion
if "!CODE!"=="0" (echo !SCRIPT!: !LINE!) else (>&2 echo !SCRIPT!: !LINE!)
rem Any user may make that folder first or plant a link in it: the line goes
rem in through zel-tun-ctl, which makes the folder safe as the helper's log
rem folder is and opens the file without following a link: the installed
rem copy, or where there is none the one that named the service.
set "RECORDER=!TARGET!"
if not defined RECORDER set "RECORDER=!NAMESDIR!"
if exist "!RECORDER!\zel-tun-ctl.exe" "!RECORDER!\zel-tun-ctl.exe" deploy-record "!DATE! !TIME! !SCRIPT! exit=!CODE! folder=!TARGET!: !LINE!" >nul 2>&1
:event
set "TYPE=INFORMATION"
if not "!CODE!"=="0" set "TYPE=ERROR"
set /a "EVENT=100+!CODE!"
eventcreate /L APPLICATION /SO zel-tun-helper-deploy /T !TYPE! /ID !EVENT! /D "!SCRIPT! exit=!CODE!: !LINE!" >nul 2>&1
exit /b !CODE!
