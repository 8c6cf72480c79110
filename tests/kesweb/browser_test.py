#!/usr/bin/python3
"""The console's page in headless Chromium, driven by Selenium: an operator logs in, finds a
guest by room, disables it, and sees the health charts drawn. Screenshots of the table and
of the health page go to KESWEB_SHOTS.

The gateway (kesregd, kestrdi, kesweb) is started by the test that runs this script
(test_kesweb_browser.cpp), which hands it over in the environment: KESWEB_URL,
KESWEB_NAME, KESWEB_PASSWORD, KESWEB_ROOM, KESWEB_MAC, KESWEB_SHOTS.

Exit status: 0 passed, 1 failed, 77 skipped (no Chromium, chromedriver or Selenium)."""
import os
import shutil
import sys
import time

SKIP = 77


def skip(why):
    print("SKIP: " + why)
    sys.exit(SKIP)


try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.common.exceptions import StaleElementReferenceException
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions as ec
    from selenium.webdriver.support.ui import Select, WebDriverWait
except ImportError as e:
    skip("python3-selenium is not installed (%s)" % e)

chromium = shutil.which("chromium") or shutil.which("chromium-browser")
chromedriver = shutil.which("chromedriver") or ("/usr/bin/chromedriver" if os.path.exists("/usr/bin/chromedriver") else None)
if not chromium:
    skip("chromium is not installed (scripts/install-deps installs it)")
if not chromedriver:
    skip("chromedriver is not installed (package chromium-driver)")

url = os.environ["KESWEB_URL"]
name = os.environ["KESWEB_NAME"]
password = os.environ["KESWEB_PASSWORD"]
room = os.environ["KESWEB_ROOM"]
mac = os.environ["KESWEB_MAC"]
shots = os.environ["KESWEB_SHOTS"]
os.makedirs(shots, exist_ok=True)

options = webdriver.ChromeOptions()
options.binary_location = chromium
options.add_argument("--headless=new")
if os.geteuid() == 0:
    # Chromium's sandbox refuses to run as root; the shared-memory folder of a container is small.
    options.add_argument("--no-sandbox")
    options.add_argument("--disable-dev-shm-usage")
# The network is closed: nothing but the console's loopback address is reached.
for arg in ("--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--no-first-run", "--disable-default-apps", "--window-size=1400,1000"):
    options.add_argument(arg)

driver = webdriver.Chrome(service=Service(chromedriver), options=options)
# The live table redraws its rows while the test looks at them: an element found before a
# redraw is stale after it, so every wait finds it again and every click is of a fresh one.
wait = WebDriverWait(driver, 15, ignored_exceptions=[StaleElementReferenceException])
step = "start"


def visible(by, what):
    return wait.until(ec.visibility_of_element_located((by, what)))


def click(by, what):
    def clicked(d):
        try:
            d.find_element(by, what).click()
            return True
        except StaleElementReferenceException:
            return False
    wait.until(clicked)


try:
    step = "logging in"
    driver.get(url)
    visible(By.ID, "login-name").send_keys(name)
    driver.find_element(By.ID, "login-password").send_keys(password)
    driver.find_element(By.ID, "login-submit").click()
    visible(By.ID, "tab-guests")
    wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#entries tbody tr")) > 1)
    wait.until(lambda d: d.find_element(By.ID, "who-name").text == name)
    driver.save_screenshot(os.path.join(shots, "table.png"))

    step = "finding the guest by room"
    Select(driver.find_element(By.ID, "search-field")).select_by_value("room")
    driver.find_element(By.ID, "search").send_keys(room)
    wait.until(lambda d: [r.get_attribute("data-room") for r in d.find_elements(By.CSS_SELECTOR, "#entries tbody tr")] == [room])
    wait.until(lambda d: d.find_element(By.CSS_SELECTOR, "#entries tbody tr").get_attribute("data-mac") == mac)
    wait.until(lambda d: "registered" in d.find_element(By.CSS_SELECTOR, "#entries tbody tr").text)

    step = "disabling it"
    click(By.CSS_SELECTOR, "#entries tbody tr")
    wait.until(lambda d: d.find_element(By.ID, "guest").get_attribute("open") is not None)
    wait.until(lambda d: mac in d.find_element(By.ID, "guest-title").text)
    click(By.CSS_SELECTOR, "#guest-actions button[data-action=disable]")
    visible(By.ID, "confirm-yes")
    assert mac in driver.find_element(By.ID, "confirm-text").text
    click(By.ID, "confirm-yes")
    wait.until(lambda d: d.find_element(By.ID, "guest-message").text.startswith("Done"))
    # The record shown afterwards is the driver's: no longer registered.
    wait.until(lambda d: "0x00000000" in d.find_element(By.ID, "guest-record").text
               or "registered" not in d.find_element(By.ID, "guest-record").text)
    click(By.CSS_SELECTOR, "#guest form.close button")
    wait.until(lambda d: "registered" not in d.find_element(By.CSS_SELECTOR, "#entries tbody tr").text)

    step = "the health charts"
    driver.find_element(By.ID, "tab-health").click()
    visible(By.ID, "chart-users")
    drawn = """
        const ids = ['chart-users'].concat([0, 1, 2, 3, 4].map((i) => 'chart-section-' + i));
        return ids.every((id) => {
          const c = document.getElementById(id);
          const chart = c && window.Chart && window.Chart.getChart(c);
          if (!chart || chart.data.labels.length < 2) return false;
          const px = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
          for (let i = 3; i < px.length; i += 4) if (px[i] !== 0) return true;
          return false;
        });"""
    wait.until(lambda d: d.execute_script(drawn))
    users = driver.find_element(By.ID, "users-text").text
    assert users, "the users card is empty"
    driver.save_screenshot(os.path.join(shots, "health.png"))
    print("passed: logged in, found room %s, disabled %s, health charts drawn; screenshots in %s" % (room, mac, shots))
except Exception as e:  # the step and the page as it stood say what went wrong
    driver.save_screenshot(os.path.join(shots, "failure.png"))
    print("FAILED while %s: %r" % (step, e))
    for entry in driver.get_log("browser") if hasattr(driver, "get_log") else []:
        print("browser:", entry)
    driver.quit()
    sys.exit(1)
driver.quit()
