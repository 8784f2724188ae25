"""The console's page in Debian's headless Chromium against devsim: the operator's
tasks with the keyboard and the mouse, with screenshots kept as artefacts
(VTX_ARTEFACTS, in the build tree)."""

import hashlib
import os
import pathlib
import time

import pytest
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select, WebDriverWait

ARTEFACTS = pathlib.Path(os.environ.get("VTX_ARTEFACTS", "artefacts"))


@pytest.fixture
def browser(tmp_path):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--disable-dev-shm-usage", "--window-size=1280,1000",
                 f"--user-data-dir={tmp_path / 'chromium-profile'}"):
        options.add_argument(flag)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.set_page_load_timeout(30)
    yield driver
    driver.quit()


def shot(driver, name):
    ARTEFACTS.mkdir(parents=True, exist_ok=True)
    driver.execute_script("window.scrollTo(0, 0)")
    height = driver.execute_script("return document.documentElement.scrollHeight")
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
        "width": 1280, "height": min(height, 2400), "deviceScaleFactor": 1, "mobile": False})
    driver.save_screenshot(str(ARTEFACTS / name))
    driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})


def wait(driver, condition, seconds=60):
    return WebDriverWait(driver, seconds, poll_frequency=0.1).until(condition)


def key(driver, text):
    driver.find_element(By.TAG_NAME, "body").send_keys(text)


def test_an_operator_scans_programs_and_runs_production_from_the_page(devsim, console, images,
                                                                      browser):
    sims = [devsim("--address", 5, "--chip", "TUNER:5:3/1,4/2")] + [devsim() for _ in range(3)]
    c = console([s.port for s in sims], "--image-dir", images)
    browser.get(c.origin + "/")
    wait(browser, lambda d: all(s.port in d.find_element(By.ID, "ports-table").text for s in sims))
    assert browser.find_element(By.ID, "ports").is_displayed()
    shot(browser, "serve-ports.png")

    # Bus: the keyboard's 2, then a scan that finds the device at 5.
    key(browser, "2")
    assert browser.find_element(By.ID, "bus").is_displayed()
    for field, value in (("scan-from", "3"), ("scan-to", "7"), ("scan-timeout", "100")):
        element = browser.find_element(By.ID, field)
        element.clear()
        element.send_keys(value)
    browser.find_element(By.ID, "scan-to").send_keys(Keys.ENTER)
    row = wait(browser, lambda d: d.find_elements(By.CSS_SELECTOR, '#devices-table tr[data-address="5"]'))
    row[0].find_element(By.TAG_NAME, "button").click()
    wait(browser, lambda d: "TUNER" in d.find_element(By.ID, "detail-state").text)
    assert "status (byte 36)" in browser.find_element(By.ID, "detail-info").text
    wait(browser, lambda d: "1 device(s) answered" in d.find_element(By.ID, "scan-status").text)
    shot(browser, "serve-bus.png")

    # Program: the image from the directory, its summary before anything is sent.
    key(browser, "3")
    Select(browser.find_element(By.ID, "flash-file")).select_by_visible_text("big.bin")
    digest = hashlib.sha256((images / "big.bin").read_bytes()).hexdigest()
    wait(browser, lambda d: digest in d.find_element(By.ID, "flash-summary").text)
    for box in browser.find_elements(By.CSS_SELECTOR, "#program-ports input"):
        if not box.is_selected():
            box.click()
    serial = browser.find_element(By.ID, "serial")
    serial.send_keys("5000")
    browser.find_element(By.ID, "serial-at").send_keys("0x10:4")
    browser.find_element(By.ID, "program-start").click()
    wait(browser, lambda d: len(d.find_elements(By.CSS_SELECTOR, "#results-table tbody tr")) == 4)
    bars = browser.find_elements(By.CSS_SELECTOR, "#program-bars progress")
    assert [float(b.get_attribute("value")) for b in bars] == [100.0] * 4
    texts = [t.text for t in browser.find_elements(By.CSS_SELECTOR, "#program-bars .bar-text")]
    assert texts == ["ok 100 %"] * 4
    results = browser.find_element(By.ID, "results-table").text
    assert results.count("device back in work mode") == 4 and "failed" not in results
    assert serial.get_attribute("value") == "5004"
    shot(browser, "serve-program.png")

    # Production: the tally counts the four, the next set makes it eight.
    key(browser, "4")
    wait(browser, lambda d: d.find_element(By.ID, "tally-good").text == "4")
    browser.find_element(By.ID, "production-next").click()
    wait(browser, lambda d: d.find_element(By.ID, "tally-good").text == "8")
    assert browser.find_element(By.ID, "tally-yield").text == "100.0 %"
    assert len(browser.find_elements(By.CSS_SELECTOR, "#record-table tbody tr")) == 8
    assert "5007" in browser.find_element(By.ID, "record-table").text
    shot(browser, "serve-production.png")
    for i, sim in enumerate(sims):
        assert sim.eeprom()[0x10:0x14] == (5004 + i).to_bytes(4, "little")


def test_errors_are_named_and_a_lost_connection_says_so(devsim, console, images, browser):
    sim = devsim("--fault", "silent")
    c = console([sim.port], "--image-dir", images)
    browser.get(c.origin + "/#program")
    wait(browser, lambda d: d.find_elements(By.CSS_SELECTOR, "#program-ports input"))
    Select(browser.find_element(By.ID, "flash-file")).select_by_visible_text("firmware.bin")
    browser.find_element(By.ID, "program-start").click()
    row = wait(browser, lambda d: d.find_elements(By.CSS_SELECTOR, "#results-table tbody tr"))
    # A device that does not answer is "noReply", as the tool names it.
    assert "noReply: device on " + sim.port in row[0].text
    shot(browser, "serve-program-error.png")
    c.stop()
    key(browser, "4")
    banner = wait(browser, lambda d: d.find_element(By.ID, "connection").is_displayed() and
                  d.find_element(By.ID, "connection"))
    assert "connection to the console is lost" in banner.text
    shot(browser, "serve-connection-lost.png")
