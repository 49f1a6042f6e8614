import { describe, expect, it } from 'vitest';

import {
  HOSPITAL_FIELDS,
  MODULE_LABELS,
  PREFIX_AND_DEPLOYMENT_FIELDS,
  allModules,
  assemblyMessage,
  populatedPrefixes,
  refusedMessage,
  startingVariables,
} from './compose-state';

describe('populatedPrefixes', () => {
  it.each([
    ['', 'XXX'],
    ['ab', 'AB'],
    ['kmc01', 'KMC'],
    ['Xy9', 'XY9'],
  ])('code %j gives %j', (code, prefix) => {
    const variables = populatedPrefixes({
      ...startingVariables(),
      hospital_code: code,
      barcode_prefix_pathology: 'P',
      employee_prefix: 'X',
      barcode_prefix_sale: 'S',
    });
    expect(variables.barcode_prefix_inventory).toBe(prefix);
    expect(variables.barcode_prefix_ppin).toBe(prefix);
    expect(variables.barcode_prefix_pathology).toBe('');
    expect(variables.employee_prefix).toBe('EMP');
    expect(variables.barcode_prefix_sale).toBe('2526S');
    expect(variables.barcode_prefix_return).toBe('2526R');
    expect(variables.hospital_code).toBe(code);
  });
});

describe('assemblyMessage', () => {
  it('counts only the enabled modules', () => {
    const modules = { ...allModules(), pacs: false, bridge: false };
    expect(assemblyMessage(3, modules)).toBe('Downloaded 3 fragments, assembled from 9 services');
    expect(assemblyMessage(0, modules)).toBe('Assembled from 9 service fragments');
  });
});

describe('the form', () => {
  it('has a field for every variable but integration_tag, which keeps latest', () => {
    const keys = [...HOSPITAL_FIELDS, ...PREFIX_AND_DEPLOYMENT_FIELDS].map((field) => field.key);
    const all = Object.keys(startingVariables());
    expect(all.filter((key) => !keys.includes(key as never))).toEqual(['integration_tag']);
    expect(new Set(keys).size).toBe(keys.length);
    expect(startingVariables().integration_tag).toBe('latest');
    expect(MODULE_LABELS.map(([key]) => key)).toEqual(Object.keys(allModules()));
  });
});

describe('refusedMessage', () => {
  it('names each refused template with its reason', () => {
    expect(refusedMessage([])).toBeNull();
    expect(
      refusedMessage([
        { name: 'wexa.yml', reason: 'larger than the 1 MiB a template may hold' },
        { name: 'mail.env', reason: 'larger than the 1 MiB a template may hold' },
      ]),
    ).toBe(
      'Not taken: wexa.yml (larger than the 1 MiB a template may hold), ' +
        'mail.env (larger than the 1 MiB a template may hold)',
    );
  });
});
